// The built-in server against a scripted UDP peer on loopback: exact packets, the log and
// trace lines, and what real clients never do (bad modes, duplicate or missing ACKs, lost
// packets, stalled requesters, many requests at once).
#include "TftpTestKit.h"

#include "config/Config.h"
#include "hmsg/Trace.h"
#include "tftp/PlanFiles.h"
#include "tftp/TftpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace std::string_literals;
using namespace tftptest;

namespace {

// Captures the developers' trace lines.
class CTraceRecorder {
public:
    // The hook is called from the server's threads, so text_ is guarded by lock_, and each line
    // wakes anyone blocked in WaitFor.
    CTraceRecorder()
    {
        SetTraceHook([this](const std::string& line) {
            std::lock_guard guard(lock_);
            text_ += line;
            cv_.notify_all();
        });
    }
    // The hook is removed before the members are destroyed, so no later trace line reaches a
    // recorder that is gone.
    ~CTraceRecorder() { SetTraceHook(nullptr); }
    // Returns false if needle has not appeared within ten seconds. Only lines traced after this
    // recorder was made are searched.
    bool WaitFor(const std::string& needle)
    {
        std::unique_lock lock(lock_);
        return cv_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return text_.find(needle) != std::string::npos; });
    }
    std::string Text()
    {
        std::lock_guard guard(lock_);
        return text_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::string text_;
};

class TftpServerPeer : public testing::Test {
protected:
    // Each test runs against a server bound to a free loopback port, and port keeps that number
    // for the peers.
    void SetUp() override
    {
        StationDir();
        ::setenv("KELVANE_TFTP_PORT", "0", 1);
        ASSERT_EQ(server.Start(), 1);
        port = server.BoundPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { server.Stop(); }

    // Puts bytes at bin/<file> and registers name for it.
    void Offer(const std::string& name, const std::string& file, const std::string& bytes)
    {
        WriteFile(StationDir() + "/bin/" + file, bytes);
        server.AddFile(name, "\\bin\\" + file);
    }

    // Fetches name block by block; the DATA payload sizes go to sizes.
    std::string Fetch(CUdpPeer& peer, const std::string& name, std::vector<std::size_t>& sizes,
                      std::uint16_t opcode = 1)
    {
        // The request asks for blksize 8192. The server's first answer must be an OACK (opcode 6),
        // which is then acknowledged as block 0.
        peer.SendTo(port, Request(opcode, name, "octet", "blksize\0"s "8192\0"s));
        std::string packet;
        if (!peer.Receive(packet) || OpcodeOf(packet) != 6) {
            ADD_FAILURE() << "no OACK for " << name;
            return {};
        }
        peer.Reply(Ack(0));
        std::string bytes;
        // The loop stops at the first payload shorter than the block size the server chose. A file
        // whose size is a whole number of blocks therefore ends with an empty block, for example
        // 8192 bytes come as 8192 and then 0.
        const std::size_t block = name == "u-boot.bin" ? 1468 : 8192;
        // The 2000-block cap bounds the loop if the server never sends a short block.
        for (std::uint16_t expected = 1; expected < 2000; ++expected) {
            if (!peer.Receive(packet)) {
                ADD_FAILURE() << "no DATA " << expected;
                return bytes;
            }
            EXPECT_EQ(OpcodeOf(packet), 3);
            EXPECT_EQ(BlockOf(packet), expected);
            sizes.push_back(packet.size() - 4);
            bytes += packet.substr(4);
            peer.Reply(Ack(expected));
            if (packet.size() - 4 < block)
                break;
        }
        return bytes;
    }

    CRecordingSink sink;
    CTftpServer server{sink};
    unsigned short port = 0;
};

TEST_F(TftpServerPeer, ServesTableFilesInBlocksAfterTheExactOack)
{
    struct Case {
        std::string name;
        std::size_t size;
        std::vector<std::size_t> blocks;
        std::uint16_t opcode;
    } cases[] = {
        {"u-boot.bin", 2936, {1468, 1468, 0}, 1},
        {"zImage", 8192, {8192, 0}, 1},
        {"target.img", 0, {0}, 1},
        {"flashboot.bin", 20000, {8192, 8192, 3616}, 2}, // a WRQ is served like an RRQ
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        const std::string bytes = RandomBytes(c.size, seed++);
        Offer(c.name, "peer-" + c.name, bytes);
    }
    std::size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CUdpPeer peer;
        // The request carries no options, yet the OACK still names the timeout and block size.
        peer.SendTo(port, Request(c.opcode, c.name, "octet"));
        std::string oack;
        ASSERT_TRUE(peer.Receive(oack));
        // Answers come from a port other than the listening one, so each transfer has its own
        // socket.
        EXPECT_NE(ntohs(peer.LastSender().sin_port), port) << "a session socket of its own";
        const std::string size = c.name == "u-boot.bin" ? "1468" : "8192";
        EXPECT_EQ(oack, "\x00\x06timeout\x00" "5\x00" "blksize\x00"s + size + "\0"s);
        peer.Reply(Ack(0));
        std::string got;
        std::vector<std::size_t> sizes;
        std::string packet;
        for (std::uint16_t b = 1; b <= c.blocks.size(); ++b) {
            ASSERT_TRUE(peer.Receive(packet));
            ASSERT_EQ(OpcodeOf(packet), 3);
            ASSERT_EQ(BlockOf(packet), b);
            sizes.push_back(packet.size() - 4);
            got += packet.substr(4);
            peer.Reply(Ack(b));
        }
        EXPECT_EQ(sizes, c.blocks);
        EXPECT_EQ(got, ReadFile(StationDir() + "/bin/peer-" + c.name));
        // (a board asks for its next file only after its command has ended; the transfer's
        // last line comes once the last ACK is in)
        if (c.name == "u-boot.bin") {
            ASSERT_TRUE(sink.console.WaitFor("\r\nu-boot.bin loading Ok\r\n"));
        }
        // Each block's report comes once its ACK is in; the newest transfer owns the pane, so
        // the next request waits for this transfer's last report.
        reports += c.blocks.size();
        // reports is a running total over all cases, since the sink keeps every report.
        ASSERT_TRUE(sink.WaitForReports(reports));
    }
    server.Stop();
    // Only u-boot.bin gets the loading lines; the other transfers log just their filename line.
    EXPECT_EQ(sink.console.Text(),
              "u-boot.bin loading...\r\nfilename:u-boot.bin\r\n\r\nu-boot.bin loading Ok\r\n"
              "\r\nfilename:zImage\r\n"
              "\r\nfilename:target.img\r\n"
              "\r\nfilename:flashboot.bin\r\n");
    // u-boot.bin 50, 100, 100 (the empty block); zImage 100, 100; empty 0; 20000 bytes of 24576: 33, 66, 100.
    EXPECT_EQ(sink.Percents(), (std::vector<int>{50, 100, 100, 100, 100, 0, 33, 66, 100}));
}

TEST_F(TftpServerPeer, RefusedRequestsGetAnErrorJunkGetsNothingAndTheServerCarriesOn)
{
    Offer("zImage", "refused-zImage", RandomBytes(100, 7));
    server.AddFile("test.bin", "\\bin\\missing-test.bin");
    WriteFile(StationDir() + "/download.ini", "[Common]\r\nselect=0\r\n");
    WriteFile(StationDir() + "/bin/not-listed.bin", "secret");
    // A table entry naming a FIFO: opening it must not hold up the server.
    server.AddFile("loader.bin", "\\bin\\fifo-loader.bin");
    const CFifo fifo(StationDir() + "/bin/fifo-loader.bin");
    // An ERROR packet is opcode 5, a big-endian code and zero-terminated text. A missing file gets
    // code 1, and a mode that is not octet gets code 4.
    const std::string notFound = Be16(5) + Be16(1) + "File not found\0"s;
    const std::string badMode = Be16(5) + Be16(4) + "only octet mode is served\0"s;
    // A name the table does not hold is never looked for on disk.
    auto notInTable = [](const std::string& name) {
        return "\r\nfilename:" + name + "\r\n请求的文件 " + name +
               " 不在下载方案的文件表中，未提供 (表中: zImage、test.bin、loader.bin)\r\n";
    };
    struct Case {
        std::string datagram;
        std::string error; // the ERROR packet sent back; empty: nothing comes back
        std::string log;   // the log lines it leaves
        std::string trace; // expected in the trace
    } cases[] = {
        {Request(1, "zImage", "netascii"), badMode, "\r\nfilename:zImage\r\ntftp:bad mode\n", ""},
        {Request(1, "zImage", "OCTET"), badMode, "\r\nfilename:zImage\r\ntftp:bad mode\n", ""},
        {Be16(3) + "zImage\0octet\0"s, "", "", "tftp:request error\n"},
        {Be16(5) + Be16(0), "", "", "tftp:request error\n"},
        {"\x01"s, "", "", "tftp:request too short\n"},
        {Be16(1) + "zImage", "", "", "tftp:request name not terminated\n"},
        {Be16(1) + "zImage\0oct"s, "", "", "tftp:request mode not terminated (zImage)\n"},
        {Be16(1) + std::string(3000, 'n') + "\0octet\0"s, "", "", "longer than 255 bytes"},
        {Request(1, "download.ini", "octet"), notFound, notInTable("download.ini"), "tftp:文件不存在\n"},
        {Request(1, "bin/not-listed.bin", "octet"), notFound, notInTable("bin/not-listed.bin"), ""},
        {Request(1, "../../etc/passwd", "octet"), notFound, notInTable("../../etc/passwd"), ""},
        {Request(1, "test.bin", "octet"), notFound,
         "\r\nfilename:test.bin\r\n文件 " + StationDir() + "/bin/missing-test.bin 不存在\r\n",
         "tftp:文件不存在\n"},
        {Request(1, "loader.bin", "octet"), notFound,
         "\r\nfilename:loader.bin\r\n文件 " + StationDir() + "/bin/fifo-loader.bin 不存在\r\n",
         "tftp:文件不存在\n"},
    };
    // Each case uses a fresh peer. The zImage request that follows the case's datagram shows the
    // server still serves the same peer afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.datagram.substr(0, 40)));
        CTraceRecorder trace;
        // The log length is taken first, so only this case's lines are compared.
        const std::size_t before = sink.console.Text().size();
        CUdpPeer peer;
        peer.SendTo(port, c.datagram);
        // The same peer's next request is served: its first datagram back (after the ERROR
        // of a refusal) is that OACK.
        peer.SendTo(port, Request(1, "zImage", "octet"));
        std::string packet;
        ASSERT_TRUE(peer.Receive(packet));
        if (!c.error.empty()) {
            EXPECT_EQ(packet, c.error);
            // Refusals are also sent from a port other than the listening one.
            EXPECT_NE(ntohs(peer.LastSender().sin_port), port);
            ASSERT_TRUE(peer.Receive(packet));
        }
        EXPECT_EQ(OpcodeOf(packet), 6);
        peer.Reply(Ack(0));
        ASSERT_TRUE(peer.Receive(packet));
        peer.Reply(Ack(1));
        EXPECT_EQ(OpcodeOf(packet), 3);
        const std::string log = sink.console.Text().substr(before);
        // The log is cut at the zImage request's own filename line. The search starts at
        // c.log.size(), so a case whose expected log itself begins with that line is not cut at 0.
        // An empty c.log finds the line at 0 and compares "".
        EXPECT_EQ(log.substr(0, log.find("\r\nfilename:zImage\r\n", c.log.size())), c.log);
        if (!c.trace.empty()) {
            EXPECT_TRUE(trace.WaitFor(c.trace)) << trace.Text();
        }
    }
}

TEST_F(TftpServerPeer, RepeatedRefusalsAreSummedUpAndJunkStaysOutOfTheLog)
{
    CUdpPeer peer;
    const std::size_t before = sink.console.Text().size();
    // Each of the 50 rounds sends one real request and one 4000-byte junk datagram with opcode 9.
    // Only the request gets an answer.
    for (int i = 0; i < 50; ++i) {
        peer.SendTo(port, Request(1, "missing.bin", "octet"));
        peer.SendTo(port, Be16(9) + std::string(4000, 'j')); // junk
        std::string packet;
        ASSERT_TRUE(peer.Receive(packet));
        ASSERT_EQ(packet, Be16(5) + Be16(1) + "File not found\0"s) << "every request is answered";
    }
    server.Stop();
    // The first refusal is logged in full. The other 49 are summed into one line, which is present
    // by the time Stop returns, and the junk leaves nothing in the log.
    EXPECT_EQ(sink.console.Text().substr(before),
              "\r\nfilename:missing.bin\r\n请求的文件 missing.bin 不在下载方案的文件表中，未提供 (表中: 无)\r\n"
              "对 missing.bin 的请求又被拒绝 49 次，请检查板卡请求的文件名和下载方案\r\n");
}

TEST_F(TftpServerPeer, FaultyAcknowledgementsEndTheSessionWithAnError)
{
    Offer("zImage", "faulty-zImage", RandomBytes(8192 * 3 + 100, 3));
    // With a 20-second reply wait no packet is resent during the test, so each Receive sees
    // exactly what the faulty reply caused.
    server.SetReplyWait(std::chrono::seconds(20)); // nothing goes again in this test
    const std::string illegal = Be16(5) + Be16(4);
    struct Case {
        const char* what;
        int goodAcks;         // blocks acknowledged properly (-1: the OACK's ACK is faulty)
        std::string faulty;   // the faulty reply
        std::string log;
        std::string error;    // the start of the ERROR packet sent back; empty: none
    } cases[] = {
        {"ACK of a future block", 1, Ack(5), "tftp:response.u.ack.block != blockNum\n", illegal},
        {"ACK of a block two back", 3, Ack(2), "tftp:response.u.ack.block != blockNum\n", illegal},
        {"DATA instead of the ACK of the OACK", -1, Be16(3) + Be16(1) + "x",
         "Tftp:Response Opcode != TFTP_ACK\n", illegal},
        {"ERROR instead of an ACK", 1, Be16(5) + Be16(0) + "no\0"s,
         "Tftp:Response Opcode != TFTP_ACK\n", ""},
        {"ACK cut to three bytes", 2, "\x00\x04\x00"s, "tftp:response.u.ack.block != blockNum\n",
         illegal},
        {"one byte", 0, "\x04"s, "Tftp:Response Opcode != TFTP_ACK\n", illegal},
        // An acknowledgement too short to hold its block number is no acknowledgement, not
        // even of the OACK, whose number is not checked.
        {"ACK of the OACK cut to three bytes", -1, "\x00\x04\x00"s,
         "Tftp:Response Opcode != TFTP_ACK\n", illegal},
        {"ACK of the OACK cut to its opcode", -1, "\x00\x04"s,
         "Tftp:Response Opcode != TFTP_ACK\n", illegal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTraceRecorder trace;
        const std::size_t before = sink.console.Text().size();
        CUdpPeer peer;
        peer.SendTo(port, Request(1, "zImage", "octet"));
        std::string packet;
        ASSERT_TRUE(peer.Receive(packet));
        ASSERT_EQ(OpcodeOf(packet), 6);
        if (c.goodAcks >= 0) {
            peer.Reply(Ack(0));
            // Receives goodAcks + 1 DATA blocks and acknowledges all but the last, so the faulty
            // reply answers the newest block.
            for (int b = 1; b <= c.goodAcks + 1; ++b) {
                ASSERT_TRUE(peer.Receive(packet));
                ASSERT_EQ(BlockOf(packet), b);
                if (b <= c.goodAcks)
                    peer.Reply(Ack(static_cast<std::uint16_t>(b)));
            }
        }
        peer.Reply(c.faulty);
        // The log is first awaited and then compared exactly, so each fault is logged once after
        // the filename line.
        ASSERT_TRUE(sink.console.WaitFor(c.log, before));
        EXPECT_EQ(sink.console.Text().substr(before), "\r\nfilename:zImage\r\n" + c.log);
        // A peer that sends an ERROR gets none back; every other fault gets an ERROR with code 4.
        if (!c.error.empty()) {
            ASSERT_TRUE(peer.Receive(packet));
            EXPECT_EQ(packet.substr(0, 4), c.error);
        }
        // Only replies of 2 or 3 bytes that start with opcode 4 leave the short-ACK trace line.
        // The one-byte case has no opcode to read.
        if (c.faulty.size() >= 2 && c.faulty.size() < 4 && OpcodeOf(c.faulty) == 4) {
            EXPECT_NE(trace.Text().find("tftp:ACK shorter than four bytes\n"), std::string::npos);
        }
    }
    server.Stop(); // every session has ended: nothing more was sent
    // No session outlives its fault, so the count is 0 after Stop.
    EXPECT_EQ(server.SessionCount(), 0);
}

TEST_F(TftpServerPeer, DuplicateAcknowledgementsAreNotAnsweredTwice)
{
    const std::string bytes = RandomBytes(8192 * 4 + 10, 13);
    Offer("zImage", "dup-zImage", bytes);
    server.SetReplyWait(std::chrono::seconds(20)); // only a reply makes the server send
    CUdpPeer peer;
    peer.SendTo(port, Request(1, "zImage", "octet"));
    std::string packet;
    ASSERT_TRUE(peer.Receive(packet));
    ASSERT_EQ(OpcodeOf(packet), 6);
    peer.Reply(Ack(0));
    // The second ACK 0 must not make the server send DATA 1 again.
    peer.Reply(Ack(0)); // the OACK's acknowledgement twice
    std::string got;
    for (std::uint16_t b = 1; b <= 5; ++b) {
        ASSERT_TRUE(peer.Receive(packet));
        ASSERT_EQ(OpcodeOf(packet), 3);
        ASSERT_EQ(BlockOf(packet), b) << "each block comes once";
        got += packet.substr(4);
        peer.Reply(Ack(b));
        // The duplicate ACK 3 must not cause a second DATA 4. The block check on the next Receive
        // would catch it.
        if (b == 3)
            peer.Reply(Ack(3)); // a duplicate, as a requester whose time-out passed sends it
    }
    EXPECT_EQ(got, bytes);
    ASSERT_TRUE(sink.WaitForReports(5));
    server.Stop();
    // After Stop nothing further is queued for the peer, so no duplicate was answered late.
    EXPECT_FALSE(peer.Pending());
    // A transfer that ends normally leaves only its filename line in the log.
    EXPECT_EQ(sink.console.Text(), "\r\nfilename:zImage\r\n");
}

// Receives the packet with the given opcode and block (block 0: any OACK), passing over
// earlier packets that came again because a reply crossed a resend.
bool ReceiveNext(CUdpPeer& peer, std::uint16_t opcode, std::uint16_t block, std::string& packet)
{
    // Looks at up to 50 packets. Opcode 6 matches any OACK, and OACKs or DATA blocks below the
    // wanted one are skipped as resends. Anything else fails at once.
    for (int i = 0; i < 50 && peer.Receive(packet); ++i) {
        if (OpcodeOf(packet) == opcode && (opcode == 6 || BlockOf(packet) == block))
            return true;
        const bool earlier = OpcodeOf(packet) == 6 || (OpcodeOf(packet) == 3 && BlockOf(packet) < block);
        if (!earlier) {
            ADD_FAILURE() << "unexpected packet " << testing::PrintToString(packet.substr(0, 8));
            return false;
        }
    }
    return false;
}

TEST_F(TftpServerPeer, LostPacketsAreSentAgain)
{
    const std::string bytes = RandomBytes(8192 * 2 + 300, 14);
    Offer("zImage", "lost-zImage", bytes);
    // A 100 ms reply wait makes the server's resends arrive quickly.
    server.SetTiming({std::chrono::milliseconds(100), 3, 3});
    CUdpPeer peer;
    peer.SendTo(port, Request(1, "zImage", "octet"));
    std::string packet;
    ASSERT_TRUE(ReceiveNext(peer, 6, 0, packet));
    // The first OACK and the first DATA 2 are "lost": the requester waits for them again.
    ASSERT_TRUE(ReceiveNext(peer, 6, 0, packet));
    peer.Reply(Ack(0));
    std::string got;
    for (std::uint16_t b = 1; b <= 3; ++b) {
        ASSERT_TRUE(ReceiveNext(peer, 3, b, packet));
        // Block 2 is not acknowledged until it has come a second time, and the resend must equal
        // the first copy byte for byte.
        if (b == 2) {
            std::string again;
            ASSERT_TRUE(peer.Receive(again));
            ASSERT_EQ(again, packet);
        }
        got += packet.substr(4);
        peer.Reply(Ack(b));
    }
    EXPECT_EQ(got, bytes);
    ASSERT_TRUE(sink.WaitForReports(3));
    // Resends leave no log line beyond the filename.
    EXPECT_EQ(sink.console.Text(), "\r\nfilename:zImage\r\n");
}

TEST_F(TftpServerPeer, SilentRequesterGetsBoundedResendsThenAnError)
{
    Offer("zImage", "silent-zImage", RandomBytes(9000, 4));
    server.SetTiming({std::chrono::milliseconds(50), 2, 3});
    const std::string lost = "应答超时\nTftp:Recv ACK Error.\n";
    const std::string gaveUp = Be16(5) + Be16(0) + "timed out waiting for an ACK\0"s;
    struct Case {
        bool ackOack;
        int sends;         // times the last packet comes
        std::uint16_t opcode;
        std::string log;
    } cases[] = {
        {false, 3, 6, lost + "Tftp:Response Opcode != TFTP_ACK\n"},
        {true, 4, 3, lost + "tftp:response.u.ack.block != blockNum\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ackOack);
        const std::size_t before = sink.console.Text().size();
        CUdpPeer peer;
        peer.SendTo(port, Request(1, "zImage", "octet"));
        std::string packet;
        if (c.ackOack) {
            ASSERT_TRUE(peer.Receive(packet));
            peer.Reply(Ack(0));
        }
        int sends = 0;
        // The loop stops at the ERROR packet (opcode 5), with a cap of 20 packets in case it never
        // comes.
        for (int i = 0; i < 20 && peer.Receive(packet) && OpcodeOf(packet) != 5; ++i) {
            if (OpcodeOf(packet) == c.opcode)
                ++sends; // (an OACK resent before its ACK came is not counted)
        }
        EXPECT_EQ(sends, c.sends);
        EXPECT_EQ(packet, gaveUp);
        ASSERT_TRUE(sink.console.WaitFor(c.log, before));
        EXPECT_EQ(sink.console.Text().substr(before), "\r\nfilename:zImage\r\n" + c.log)
            << "the give-up is logged once";
    }
}

TEST_F(TftpServerPeer, TransfersRunSideBySideUpToTheLimit)
{
    const std::string bytes = RandomBytes(8192 * 2 + 5, 5);
    Offer("zImage", "side-zImage", bytes);
    server.SetReplyWait(std::chrono::seconds(20));
    // Stalled requesters fill every session but one; none holds the others up.
    std::vector<std::unique_ptr<CUdpPeer>> stalled;
    std::string packet;
    // kMaxSessions - 1 peers each get their OACK and never acknowledge it, so their sessions stay
    // open.
    for (int i = 0; i + 1 < CTftpServer::kMaxSessions; ++i) {
        stalled.push_back(std::make_unique<CUdpPeer>());
        stalled.back()->SendTo(port, Request(1, "zImage", "octet"));
        ASSERT_TRUE(stalled.back()->Receive(packet));
        ASSERT_EQ(OpcodeOf(packet), 6);
    }
    CUdpPeer board;
    std::vector<std::size_t> sizes;
    board.SendTo(port, Request(1, "zImage", "octet"));
    ASSERT_TRUE(board.Receive(packet));
    ASSERT_EQ(OpcodeOf(packet), 6);
    // The board's session is the last free one, so the count is now at the limit.
    EXPECT_EQ(server.SessionCount(), CTftpServer::kMaxSessions);
    // One more is refused at once, and the refusal is logged once.
    const std::size_t before = sink.console.Text().size();
    CUdpPeer extra;
    // Each of the three tries gets "server busy" with code 0. The log shows one full line and then
    // one summary of the 2 later refusals.
    for (int i = 0; i < 3; ++i) {
        extra.SendTo(port, Request(1, "zImage", "octet"));
        ASSERT_TRUE(extra.Receive(packet));
        EXPECT_EQ(packet, Be16(5) + Be16(0) + "server busy\0"s);
    }
    board.Reply(Ack(0));
    std::string got;
    // The board's transfer completes while every other session is stalled.
    for (std::uint16_t b = 1; b <= 3; ++b) {
        ASSERT_TRUE(board.Receive(packet));
        ASSERT_EQ(BlockOf(packet), b);
        got += packet.substr(4);
        board.Reply(Ack(b));
    }
    EXPECT_EQ(got, bytes);
    // Stop ends the stalled sessions at once and joins their threads.
    server.Stop();
    EXPECT_EQ(server.SessionCount(), 0);
    EXPECT_EQ(sink.console.Text().substr(before),
              "TFTP 同时传输已满 8 个，已拒绝 zImage 的请求，请等当前传输结束后重试\r\n"
              "同时传输已满，请求又被拒绝 2 次，请等当前传输结束后重试\r\n");
}

TEST_F(TftpServerPeer, ImagesAreServedFromTheirCopy)
{
    const std::string copy = RandomBytes(8192 + 77, 15);
    WriteFile(StationDir() + "/bin/image-zImage", copy);
    // AddImage serves the in-memory copy, so changes on disk are not seen, and "u-boot.bin" is
    // served although its file does not exist.
    server.AddImage("zImage", "\\bin\\image-zImage", std::make_shared<const std::string>(copy));
    server.AddImage("u-boot.bin", "\\bin\\gone-u-boot.bin",
                    std::make_shared<const std::string>(RandomBytes(2936, 16)));
    Offer("test.bin", "image-test.bin", "from the file");
    // The file changes (or goes) after the copy was taken: the copy is what is served.
    WriteFile(StationDir() + "/bin/image-zImage", "changed on disk");
    CUdpPeer peer;
    std::vector<std::size_t> sizes;
    EXPECT_EQ(Fetch(peer, "zImage", sizes), copy);
    EXPECT_EQ(Fetch(peer, "u-boot.bin", sizes), RandomBytes(2936, 16));
    // sizes accumulates across Fetch calls: zImage gives 8192 and 77, and u-boot.bin gives 1468,
    // 1468 and an empty block.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 77, 1468, 1468, 0}));
    // An entry added with AddFile is read from disk when it is requested, so the change shows.
    WriteFile(StationDir() + "/bin/image-test.bin", "changed, and read when asked");
    EXPECT_EQ(Fetch(peer, "test.bin", sizes), "changed, and read when asked");
    // ClearFiles empties the table, so zImage is refused as not listed.
    server.ClearFiles();
    peer.SendTo(port, Request(1, "zImage", "octet"));
    ASSERT_TRUE(sink.console.WaitFor("请求的文件 zImage 不在下载方案的文件表中"));
}

TEST_F(TftpServerPeer, StartStopAndASecondServerOnThePort)
{
    // Start on a running server returns 1 and keeps its bound port.
    EXPECT_EQ(server.Start(), 1);
    EXPECT_EQ(server.BoundPort(), port);
    EXPECT_EQ(server.IsRunning(), 1);

    {
        CTraceRecorder trace;
        ::setenv("KELVANE_TFTP_PORT", std::to_string(port).c_str(), 1);
        CTftpServer other(sink);
        EXPECT_EQ(other.Start(), 0);
        EXPECT_EQ(other.IsRunning(), 0);
        EXPECT_EQ(other.BindDenied(), 0);
        EXPECT_NE(trace.Text().find("TFTP端口绑定失败\n"), std::string::npos);
        ::setenv("KELVANE_TFTP_PORT", "0", 1);
    }

    // Stop while a session awaits an acknowledgement: the worker ends, the thread is joined.
    Offer("zImage", "stop-zImage", RandomBytes(100, 8));
    CUdpPeer peer;
    peer.SendTo(port, Request(1, "zImage", "octet"));
    std::string packet;
    ASSERT_TRUE(peer.Receive(packet));
    server.Stop();
    EXPECT_EQ(server.IsRunning(), 0);
    EXPECT_EQ(server.BoundPort(), 0);
    // A second Stop on a stopped server is expected to be harmless.
    server.Stop();

    ASSERT_EQ(server.Start(), 1);
    // A restart binds a new free port, so port is updated before Fetch uses it. The same peer is
    // served again.
    port = server.BoundPort();
    std::vector<std::size_t> sizes;
    EXPECT_EQ(Fetch(peer, "zImage", sizes), ReadFile(StationDir() + "/bin/stop-zImage"));
}

TEST(TftpServerPort, ListenPortFromTheEnvironment)
{
    struct Case {
        const char* value;
        unsigned short port;
        int valid;
    } cases[] = {{nullptr, 69, 1}, {"", 69, 1},      {"0", 0, 1},     {"6969", 6969, 1},
                 {"65535", 65535, 1}, {"65536", 69, 0}, {"70000", 69, 0}, {"abc", 69, 0},
                 {"69x", 69, 0},  {"-1", 69, 0},     {" 69", 69, 0},  {"123456", 69, 0}};
    CRecordingSink sink;
    // Unset or empty means 69. Only plain decimal 0..65535 is valid, so a sign, a space, a
    // trailing letter or an overflow falls back to 69 and is marked invalid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value == nullptr)
            ::unsetenv("KELVANE_TFTP_PORT");
        else
            ::setenv("KELVANE_TFTP_PORT", c.value, 1);
        EXPECT_EQ(CTftpServer::ListenPort(), c.port);
        if (c.valid == 0) {
            // Refused: no server on port 69 in its place, and the operator is told why.
            const std::size_t before = sink.console.Text().size();
            // An invalid value makes Start return 0 with PortInvalid set, and the operator is told
            // in the log.
            CTftpServer server(sink);
            EXPECT_EQ(server.Start(), 0);
            EXPECT_EQ(server.PortInvalid(), 1);
            EXPECT_EQ(server.IsRunning(), 0);
            EXPECT_EQ(sink.console.Text().substr(before),
                      "KELVANE_TFTP_PORT 的值“"s + c.value +
                          "”不是 0–65535 的端口号，请改正或删除它\r\n");
        }
    }
    ::unsetenv("KELVANE_TFTP_PORT");
}

TEST_F(TftpServerPeer, PlanLoadingRegistersEveryImageWithItsDefault)
{
    // select=1 picks plan1, the section P. zImage points under images rather than at bin/zImage.
    // The empty u-boot.bin entry falls back to bin/u-boot.bin. test.bin holds an absolute path,
    // and flashboot.bin a one-letter name.
    WriteFile(StationDir() + "/download.ini",
              "[Common]\r\nselect=1\r\nplan1=P\r\n[P]\r\nzImage=\\images\\k.bin\r\n"
              "u-boot.bin=\r\nmac0=00:11:22:33:44:55\r\ntest.bin=" + StationDir() +
                  "/images/t.bin\r\nflashboot.bin=f\r\n");
    std::filesystem::create_directories(StationDir() + "/images");
    WriteFile(StationDir() + "/images/k.bin", RandomBytes(3000, 9));
    WriteFile(StationDir() + "/bin/u-boot.bin", RandomBytes(1500, 10));
    WriteFile(StationDir() + "/images/t.bin", RandomBytes(100, 11)); // an absolute entry
    WriteFile(StationDir() + "/bin/zImage", "not this one");
    // A one-letter entry is a file in the program folder, where the flash stage sizes it.
    WriteFile(StationDir() + "/f", RandomBytes(200, 12));
    // The "stale" entry added before LoadPlan shows whether loading a plan clears the old table.
    server.AddFile("stale", "\\bin\\u-boot.bin");
    LoadPlan(server);

    CUdpPeer peer;
    std::vector<std::size_t> sizes;
    EXPECT_EQ(Fetch(peer, "zImage", sizes), ReadFile(StationDir() + "/images/k.bin"));
    EXPECT_EQ(Fetch(peer, "u-boot.bin", sizes), ReadFile(StationDir() + "/bin/u-boot.bin"));
    EXPECT_EQ(Fetch(peer, "test.bin", sizes), ReadFile(StationDir() + "/images/t.bin"));
    EXPECT_EQ(Fetch(peer, "flashboot.bin", sizes), ReadFile(ResolvePlanPath("flashboot.bin")));
    EXPECT_EQ(ResolvePlanPath("flashboot.bin"), StationDir() + "/f");

    // The table was cleared first, and the settings file is not served.
    for (const std::string name : {"stale", "download.ini"}) {
        peer.SendTo(port, Request(1, name, "octet"));
        ASSERT_TRUE(sink.console.WaitFor("请求的文件 " + name + " 不在下载方案的文件表中"));
        std::string packet;
        ASSERT_TRUE(peer.Receive(packet));
        EXPECT_EQ(packet, Be16(5) + Be16(1) + "File not found\0"s);
    }
}

} // namespace

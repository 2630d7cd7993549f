// The built-in server against a scripted UDP peer on loopback: exact packets, the log and
// trace lines, and what real clients never do (bad modes, duplicate or missing ACKs, a
// second request during a transfer).
#include "TftpTestKit.h"

#include "config/Config.h"
#include "hmsg/Trace.h"
#include "tftp/PlanFiles.h"
#include "tftp/TftpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::string_literals;
using namespace tftptest;

namespace {

// Captures the developers' trace lines.
class CTraceRecorder {
public:
    CTraceRecorder()
    {
        SetTraceHook([this](const std::string& line) {
            std::lock_guard guard(lock_);
            text_ += line;
            cv_.notify_all();
        });
    }
    ~CTraceRecorder() { SetTraceHook(nullptr); }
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
        peer.SendTo(port, Request(opcode, name, "octet", "blksize\0"s "8192\0"s));
        std::string packet;
        if (!peer.Receive(packet) || OpcodeOf(packet) != 6) {
            ADD_FAILURE() << "no OACK for " << name;
            return {};
        }
        peer.Reply(Ack(0));
        std::string bytes;
        const std::size_t block = name == "u-boot.bin" ? 1468 : 8192;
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CUdpPeer peer;
        peer.SendTo(port, Request(c.opcode, c.name, "octet"));
        std::string oack;
        ASSERT_TRUE(peer.Receive(oack));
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
    }
    ASSERT_TRUE(sink.WaitForReports(9)); // the last report comes after the last ACK
    server.Stop();
    EXPECT_EQ(sink.console.Text(),
              "u-boot.bin loading...\r\nfilename:u-boot.bin\r\n\r\nu-boot.bin loading Ok\r\n"
              "\r\nfilename:zImage\r\n"
              "\r\nfilename:target.img\r\n"
              "\r\nfilename:flashboot.bin\r\n");
    // u-boot.bin 50, 100, 100 (the empty block); zImage 100, 100; empty 0; 20000 bytes of 24576: 33, 66, 100.
    EXPECT_EQ(sink.Percents(), (std::vector<int>{50, 100, 100, 100, 100, 0, 33, 66, 100}));
}

TEST_F(TftpServerPeer, RefusedRequestsGetNoReplyAndTheServerCarriesOn)
{
    Offer("zImage", "refused-zImage", RandomBytes(100, 7));
    server.AddFile("test.bin", "\\bin\\missing-test.bin");
    WriteFile(StationDir() + "/download.ini", "[Common]\r\nselect=0\r\n");
    WriteFile(StationDir() + "/bin/not-listed.bin", "secret");
    // A table entry naming a FIFO: opening it must not hold up the worker.
    server.AddFile("loader.bin", "\\bin\\fifo-loader.bin");
    const CFifo fifo(StationDir() + "/bin/fifo-loader.bin");
    struct Case {
        std::string datagram;
        std::string log;   // expected in the log
        std::string trace; // expected in the trace
    } cases[] = {
        {Request(1, "zImage", "netascii"), "\r\nfilename:zImage\r\ntftp:bad mode\n", ""},
        {Request(1, "zImage", "OCTET"), "\r\nfilename:zImage\r\ntftp:bad mode\n", ""},
        {Be16(3) + "zImage\0octet\0"s, "", "tftp:request error\n"},
        {Be16(5) + Be16(0), "", "tftp:request error\n"},
        {"\x01"s, "", "tftp:request too short\n"},
        {Be16(1) + "zImage", "", "tftp:request name not terminated\n"},
        {Be16(1) + "zImage\0oct"s, "\r\nfilename:zImage\r\n", "tftp:request mode not terminated\n"},
        {Request(1, "download.ini", "octet"),
         "文件 " + StationDir() + "/download.ini 不存在\r\n", "tftp:文件不存在\n"},
        {Request(1, "bin/not-listed.bin", "octet"), "bin/not-listed.bin 不存在\r\n", ""},
        {Request(1, "../../etc/passwd", "octet"), "passwd 不存在\r\n", ""},
        {Request(1, "test.bin", "octet"),
         "文件 " + StationDir() + "/bin/missing-test.bin 不存在\r\n", "tftp:文件不存在\n"},
        {Request(1, "loader.bin", "octet"),
         "文件 " + StationDir() + "/bin/fifo-loader.bin 不存在\r\n", "tftp:文件不存在\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.datagram));
        CTraceRecorder trace;
        const std::size_t before = sink.console.Text().size();
        CUdpPeer peer;
        peer.SendTo(port, c.datagram);
        // The same peer's next request is served: its first datagram back is that OACK.
        peer.SendTo(port, Request(1, "zImage", "octet"));
        std::string packet;
        ASSERT_TRUE(peer.Receive(packet));
        EXPECT_EQ(OpcodeOf(packet), 6);
        peer.Reply(Ack(0));
        ASSERT_TRUE(peer.Receive(packet));
        peer.Reply(Ack(1));
        EXPECT_EQ(OpcodeOf(packet), 3);
        const std::string log = sink.console.Text().substr(before);
        if (!c.log.empty()) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (!c.trace.empty()) {
            EXPECT_TRUE(trace.WaitFor(c.trace)) << trace.Text();
        }
    }
}

TEST_F(TftpServerPeer, FaultyAcknowledgementsEndTheSessionWithoutResending)
{
    Offer("zImage", "faulty-zImage", RandomBytes(8192 * 3 + 100, 3));
    struct Case {
        const char* what;
        int goodAcks;         // blocks acknowledged properly (0 = only the OACK's ACK is faulty)
        std::string faulty;   // the faulty reply
        std::string log;
    } cases[] = {
        {"duplicate ACK of block 3", 3, Ack(3), "tftp:response.u.ack.block != blockNum\n"},
        {"ACK of a future block", 1, Ack(5), "tftp:response.u.ack.block != blockNum\n"},
        {"DATA instead of the ACK of the OACK", -1, Be16(3) + Be16(1) + "x",
         "Tftp:Response Opcode != TFTP_ACK\n"},
        {"ERROR instead of an ACK", 1, Be16(5) + Be16(0) + "no\0"s,
         "Tftp:Response Opcode != TFTP_ACK\n"},
        {"ACK cut to three bytes", 2, "\x00\x04\x00"s, "tftp:response.u.ack.block != blockNum\n"},
        {"one byte", 0, "\x04"s, "Tftp:Response Opcode != TFTP_ACK\n"},
        // An acknowledgement too short to hold its block number is no acknowledgement, not
        // even of the OACK, whose number is not checked.
        {"ACK of the OACK cut to three bytes", -1, "\x00\x04\x00"s,
         "Tftp:Response Opcode != TFTP_ACK\n"},
        {"ACK of the OACK cut to its opcode", -1, "\x00\x04"s,
         "Tftp:Response Opcode != TFTP_ACK\n"},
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
            for (int b = 1; b <= c.goodAcks + 1; ++b) {
                ASSERT_TRUE(peer.Receive(packet));
                ASSERT_EQ(BlockOf(packet), b);
                if (b <= c.goodAcks)
                    peer.Reply(Ack(static_cast<std::uint16_t>(b)));
            }
        }
        peer.Reply(c.faulty);
        ASSERT_TRUE(sink.console.WaitFor(c.log, before));
        EXPECT_EQ(sink.console.Text().substr(before), "\r\nfilename:zImage\r\n" + c.log);
        EXPECT_FALSE(peer.Pending()) << "nothing more is sent after the faulty reply";
        if (c.faulty.size() >= 2 && c.faulty.size() < 4 && OpcodeOf(c.faulty) == 4) {
            EXPECT_NE(trace.Text().find("tftp:ACK shorter than four bytes\n"), std::string::npos);
        }
    }
}

TEST_F(TftpServerPeer, SilentRequesterTimesOutAndNothingIsSentTwice)
{
    Offer("zImage", "silent-zImage", RandomBytes(9000, 4));
    server.SetReplyWait(std::chrono::milliseconds(200));
    const std::string lost = "应答超时\nTftp:Recv ACK Error.\n";
    {
        CUdpPeer peer; // never acknowledges the OACK
        peer.SendTo(port, Request(1, "zImage", "octet"));
        std::string packet;
        ASSERT_TRUE(peer.Receive(packet));
        ASSERT_TRUE(sink.console.WaitFor(lost + "Tftp:Response Opcode != TFTP_ACK\n"));
        EXPECT_FALSE(peer.Pending());
    }
    {
        CUdpPeer peer; // acknowledges the OACK, never DATA 1
        peer.SendTo(port, Request(1, "zImage", "octet"));
        std::string packet;
        ASSERT_TRUE(peer.Receive(packet));
        peer.Reply(Ack(0));
        ASSERT_TRUE(peer.Receive(packet));
        ASSERT_EQ(BlockOf(packet), 1);
        ASSERT_TRUE(sink.console.WaitFor(lost + "tftp:response.u.ack.block != blockNum\n"));
        EXPECT_FALSE(peer.Pending());
    }
}

TEST_F(TftpServerPeer, SecondRequestIsServedAfterTheFirstTransfer)
{
    Offer("zImage", "second-zImage", RandomBytes(8192 * 2 + 5, 5));
    Offer("u-boot.bin", "second-u-boot.bin", RandomBytes(2936, 6));
    CUdpPeer first;
    CUdpPeer second;
    first.SendTo(port, Request(1, "zImage", "octet"));
    std::string packet;
    ASSERT_TRUE(first.Receive(packet));
    ASSERT_EQ(OpcodeOf(packet), 6);
    second.SendTo(port, Request(1, "u-boot.bin", "octet"));
    first.Reply(Ack(0));
    for (std::uint16_t b = 1; b <= 3; ++b) {
        ASSERT_TRUE(first.Receive(packet));
        ASSERT_EQ(BlockOf(packet), b);
        EXPECT_FALSE(second.Pending()) << "the second request waits for the first transfer";
        first.Reply(Ack(b));
    }
    ASSERT_TRUE(second.Receive(packet));
    EXPECT_EQ(OpcodeOf(packet), 6);
    EXPECT_EQ(packet.substr(20), "1468\0"s);
}

TEST_F(TftpServerPeer, StartStopAndASecondServerOnThePort)
{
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
    server.Stop();

    ASSERT_EQ(server.Start(), 1);
    port = server.BoundPort();
    std::vector<std::size_t> sizes;
    EXPECT_EQ(Fetch(peer, "zImage", sizes), ReadFile(StationDir() + "/bin/stop-zImage"));
}

TEST(TftpServerPort, ListenPortFromTheEnvironment)
{
    struct Case {
        const char* value;
        unsigned short port;
    } cases[] = {{nullptr, 69}, {"", 69},      {"0", 0},     {"6969", 6969},
                 {"65535", 65535}, {"65536", 69}, {"abc", 69}, {"69x", 69}, {"-1", 69}};
    for (const auto& c : cases) {
        if (c.value == nullptr)
            ::unsetenv("KELVANE_TFTP_PORT");
        else
            ::setenv("KELVANE_TFTP_PORT", c.value, 1);
        EXPECT_EQ(CTftpServer::ListenPort(), c.port) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("KELVANE_TFTP_PORT");
}

TEST_F(TftpServerPeer, PlanLoadingRegistersEveryImageWithItsDefault)
{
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
        ASSERT_TRUE(sink.console.WaitFor("/" + name + " 不存在\r\n"));
        EXPECT_FALSE(peer.Pending());
    }
}

} // namespace

// The program-update transfer: against a real TFTP server (tftpd-hpa) for the bytes that
// arrive, and against a scripted RTU for the packets, the ignored and the faulty replies.
#include "Prerequisite.h"
#include "TftpTestKit.h"

#include "tftp/UpdateTransfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::string_literals;
using namespace tftptest;

namespace {

// Runs one transfer to the end (bounded).
void RunTransfer(CUpdateTransfer& transfer, const std::string& target, const std::string& file)
{
    transfer.Target().Set(target);
    transfer.FileText().Set(file);
    ASSERT_EQ(transfer.Start(), 1);
    ASSERT_TRUE(transfer.WaitFor(std::chrono::seconds(60)));
}

std::string Data(std::uint16_t block, const std::string& payload)
{
    return Be16(3) + Be16(block) + payload;
}

TEST(UpdateTransferTftpdHpa, UploadedBytesArriveWhole)
{
    REQUIRE_PREREQUISITE(CanRunTftpdHpa(), "needs root and tftpd-hpa (scripts/setup.sh)");
    StationDir();
    CTftpdHpa tftpd;
    ASSERT_TRUE(tftpd.Ready());
    CUpdateTransfer transfer;
    struct Case {
        std::size_t size;
        const char* host;
    } cases[] = {{0, "127.0.0.1"}, {1000, "127.0.0.1"}, {1024, "localhost"},
                 {5120, "127.0.0.1"}, {3 * 1024 * 1024 + 77, "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = "rtu-" + std::to_string(c.size) + ".bin";
        const std::string bytes = RandomBytes(c.size, static_cast<unsigned>(c.size));
        WriteFile(StationDir() + "/bin/" + name, bytes);
        RunTransfer(transfer, std::string(c.host) + ":" + std::to_string(tftpd.Port()),
                    "bin\\" + name);
        EXPECT_EQ(transfer.Result(), 1);
        EXPECT_EQ(transfer.Message(), "更新程序成功！");
        EXPECT_EQ(transfer.Progress(), 100);
        // The last ACK has come, so the server has written every block.
        EXPECT_EQ(ReadFile(tftpd.Dir() + "/" + name), bytes);
    }
}

// The RTU side, scripted: it receives the WRQ on one socket and answers from another.
class UpdateTransferPeer : public testing::Test {
protected:
    void SetUp() override
    {
        StationDir();
        // Long enough that nothing goes twice unless a test makes it.
        transfer.SetTiming({std::chrono::seconds(20), 2, std::chrono::seconds(40)});
    }
    void Begin(const std::string& file)
    {
        transfer.Target().Set("127.0.0.1:" + std::to_string(listen.Port()));
        transfer.FileText().Set(file);
        ASSERT_EQ(transfer.Start(), 1);
        ASSERT_TRUE(listen.Receive(wrq));
        // The RTU answers from a port of its own.
        rtu.SendTo(ntohs(listen.LastSender().sin_port), Ack(0));
    }
    // Receives DATA blocks until a short one, acknowledging each (the last one too).
    std::vector<std::string> Receive(std::vector<int>* progressAtBlock = nullptr)
    {
        std::vector<std::string> blocks;
        std::string packet;
        for (int i = 0; i < 10000 && rtu.Receive(packet); ++i) {
            EXPECT_EQ(OpcodeOf(packet), 3);
            EXPECT_EQ(BlockOf(packet), static_cast<std::uint16_t>(blocks.size() + 1));
            blocks.push_back(packet.substr(4));
            if (progressAtBlock != nullptr)
                progressAtBlock->push_back(transfer.Progress());
            rtu.Reply(Ack(BlockOf(packet)));
            if (packet.size() - 4 < 512)
                break;
        }
        return blocks;
    }
    void Finish()
    {
        ASSERT_TRUE(transfer.WaitFor(std::chrono::seconds(10)));
    }

    CUdpPeer listen;
    CUdpPeer rtu;
    std::string wrq;
    CUpdateTransfer transfer;
};

TEST_F(UpdateTransferPeer, BlocksNamesAndProgress)
{
    struct Case {
        std::size_t size;
        std::vector<std::size_t> blocks;
    } cases[] = {
        {1000, {512, 488}},
        {1024, {512, 512, 0}},
        {0, {0}},
        {5120, {512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = "peer-" + std::to_string(c.size) + ".bin";
        const std::string bytes = RandomBytes(c.size, 11);
        WriteFile(StationDir() + "/bin/" + name, bytes);
        Begin("bin\\" + name);
        EXPECT_EQ(wrq, Be16(2) + name + "\0octet\0"s);
        EXPECT_EQ(transfer.Progress(), 0) << "set to 0 before the WRQ";
        std::vector<int> progress;
        const auto blocks = Receive(&progress);
        Finish();
        std::vector<std::size_t> sizes;
        std::string got;
        for (const auto& b : blocks) {
            sizes.push_back(b.size());
            got += b;
        }
        EXPECT_EQ(sizes, c.blocks);
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(transfer.Result(), 1);
        EXPECT_EQ(transfer.Message(), "更新程序成功！");
        EXPECT_EQ(transfer.Progress(), 100);
        if (c.size == 5120) {
            EXPECT_EQ(progress.back(), 100) << "100 once DATA 10 has gone";
        }
    }

    // An absolute path is used as it stands; the name sent is its last component.
    const std::string abs = StationDir() + "/bin/abs-app.bin";
    WriteFile(abs, "abc");
    Begin(abs);
    EXPECT_EQ(wrq, Be16(2) + "abs-app.bin\0octet\0"s);
    EXPECT_EQ(Receive(), std::vector<std::string>{"abc"});
    Finish();
    EXPECT_EQ(transfer.Result(), 1);
}

TEST_F(UpdateTransferPeer, OldAcksAndStrangersAreIgnored)
{
    WriteFile(StationDir() + "/bin/ignore.bin", RandomBytes(700, 12));
    Begin("bin\\ignore.bin");
    std::string packet;
    ASSERT_TRUE(rtu.Receive(packet));
    ASSERT_EQ(BlockOf(packet), 1);
    rtu.Reply(Ack(0)); // an old acknowledgement: ignored

    // Datagrams from another address, or from another port of the RTU's address, are not
    // replies: an ERROR from either must not end the transfer.
    const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
    ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    const std::string error = Be16(5) + Be16(1) + "go away\0"s;
    const sockaddr_in& station = rtu.LastSender();
    ::sendto(stranger, error.data(), error.size(), 0, reinterpret_cast<const sockaddr*>(&station),
             sizeof station);
    ::close(stranger);
    CUdpPeer otherPort;
    otherPort.SendTo(ntohs(station.sin_port), error);

    rtu.Reply(Ack(1));
    ASSERT_TRUE(rtu.Receive(packet));
    EXPECT_EQ(BlockOf(packet), 2);
    EXPECT_EQ(packet.size(), 4u + 188u);
    rtu.Reply(Ack(2));
    Finish();
    EXPECT_EQ(transfer.Result(), 1);
    EXPECT_FALSE(rtu.Pending()) << "no block is sent twice";
}

TEST_F(UpdateTransferPeer, FaultyRepliesEndTheTransferWithAMessage)
{
    WriteFile(StationDir() + "/bin/faulty.bin", RandomBytes(2000, 13));
    const std::string illegal = Be16(5) + Be16(4) + "expected an ACK\0"s;
    struct Case {
        const char* what;
        std::string reply; // sent instead of the ACK of DATA 1
        std::string message;
        std::string error; // what the RTU is told; empty: nothing
    } cases[] = {
        {"ERROR packet", Be16(5) + Be16(3) + "Disk full\0"s,
         "RTU 拒绝了更新（TFTP 错误 3：Disk full），请检查 RTU 后重试", ""},
        {"ERROR without text end", Be16(5) + Be16(2) + "Acc"s, "TFTP 错误 2：Acc", ""},
        {"DATA instead of ACK", Data(1, "x"), "RTU 的应答不是 ACK（操作码 3），更新中止，请重试",
         illegal},
        {"short ACK", "\x00\x04\x00"s, "操作码 4", illegal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Begin("bin\\faulty.bin");
        std::string packet;
        ASSERT_TRUE(rtu.Receive(packet));
        rtu.Reply(c.reply);
        Finish();
        EXPECT_EQ(transfer.Result(), 0);
        EXPECT_NE(transfer.Message().find(c.message), std::string::npos) << transfer.Message();
        if (!c.error.empty()) {
            ASSERT_TRUE(rtu.Receive(packet));
            EXPECT_EQ(packet, c.error);
        }
        EXPECT_FALSE(rtu.Pending());
    }
}

TEST_F(UpdateTransferPeer, SilenceGetsBoundedResendsAndOneTransferRunsAtATime)
{
    WriteFile(StationDir() + "/bin/silent.bin", RandomBytes(600, 14));
    // The WRQ goes again until the long wait has passed: 4 times in all.
    transfer.SetTiming({std::chrono::milliseconds(50), 1, std::chrono::milliseconds(200)});
    transfer.Target().Set("127.0.0.1:" + std::to_string(listen.Port()));
    transfer.FileText().Set("bin\\silent.bin");
    ASSERT_EQ(transfer.Start(), 1);
    Finish();
    EXPECT_EQ(transfer.Result(), 0);
    EXPECT_EQ(transfer.Message(), "等待 RTU 应答超时，请检查网络连接和 RTU 后重试");
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(listen.Receive(wrq));
        EXPECT_EQ(wrq, Be16(2) + "silent.bin\0octet\0"s);
    }
    EXPECT_FALSE(listen.Pending()) << "nothing more after the give-up";

    // A DATA block that is never acknowledged goes 1 + resends times, then the RTU is told.
    transfer.SetTiming({std::chrono::milliseconds(300), 1, std::chrono::seconds(5)});
    Begin("bin\\silent.bin");
    std::string packet;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rtu.Receive(packet));
        EXPECT_EQ(BlockOf(packet), 1);
    }
    Finish();
    EXPECT_EQ(transfer.Message(), "等待 RTU 应答超时，请检查网络连接和 RTU 后重试");
    ASSERT_TRUE(rtu.Receive(packet));
    EXPECT_EQ(packet, Be16(5) + Be16(0) + "timed out waiting for an ACK\0"s);
    EXPECT_FALSE(rtu.Pending());
    for (int i = 0; i < 20 && listen.Pending(); ++i)
        listen.Receive(wrq); // copies of the WRQ that crossed its ACK

    transfer.SetTiming({std::chrono::seconds(30), 1, std::chrono::seconds(60)});
    ASSERT_EQ(transfer.Start(), 1);
    ASSERT_TRUE(listen.Receive(wrq));
    EXPECT_EQ(transfer.IsRunning(), 1);
    EXPECT_EQ(transfer.Start(), 0) << "a second transfer is refused while one runs";
    transfer.Cancel();
    EXPECT_EQ(transfer.IsRunning(), 0);
    EXPECT_EQ(transfer.Result(), 0);
    EXPECT_EQ(transfer.Message(), "更新已取消");
    EXPECT_FALSE(listen.Pending()) << "an RTU that never answered is not told";

    // Cancelled once the RTU has answered: it is told at once.
    Begin("bin\\silent.bin");
    ASSERT_TRUE(rtu.Receive(packet));
    transfer.Cancel();
    EXPECT_EQ(transfer.Message(), "更新已取消");
    ASSERT_TRUE(rtu.Receive(packet));
    EXPECT_EQ(packet, Be16(5) + Be16(0) + "update cancelled\0"s);
}

TEST_F(UpdateTransferPeer, LostPacketsAndASlowFirstAndLastAcknowledgement)
{
    // An RTU that erases before it acknowledges the WRQ and programs before it acknowledges
    // the last block: both take six resend periods, more than a DATA block may wait.
    const CUpdateTransfer::Timing timing{std::chrono::milliseconds(200), 3, std::chrono::seconds(20)};
    transfer.SetTiming(timing);
    ASSERT_GT(6u, CUpdateTransfer::Sends(timing, false));
    const std::string bytes = RandomBytes(512 * 3 + 100, 15);
    WriteFile(StationDir() + "/bin/slow.bin", bytes);
    transfer.Target().Set("127.0.0.1:" + std::to_string(listen.Port()));
    transfer.FileText().Set("bin\\slow.bin");
    ASSERT_EQ(transfer.Start(), 1);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(listen.Receive(wrq));
        ASSERT_EQ(wrq, Be16(2) + "slow.bin\0octet\0"s);
    }
    rtu.SendTo(ntohs(listen.LastSender().sin_port), Ack(0));
    // A WRQ sent again started a second transfer on the RTU: its ACK is told to go away.
    CUdpPeer second;
    second.SendTo(ntohs(listen.LastSender().sin_port), Ack(0));
    std::string packet;
    ASSERT_TRUE(second.Receive(packet));
    EXPECT_EQ(packet, Be16(5) + Be16(5) + "Unknown transfer ID\0"s);

    std::string got;
    for (std::uint16_t b = 1; b <= 4; ++b) {
        // (copies of the block before, sent while its ACK was on the way, are passed over)
        for (int i = 0; i < 20 && rtu.Receive(packet) && BlockOf(packet) < b; ++i) {
        }
        ASSERT_EQ(BlockOf(packet), b);
        // DATA 2 is "lost" once; the last block is programmed while it comes five times more.
        const int extra = b == 2 ? 1 : b == 4 ? 5 : 0;
        for (int i = 0; i < extra; ++i) {
            std::string again;
            ASSERT_TRUE(rtu.Receive(again));
            ASSERT_EQ(again, packet);
        }
        got += packet.substr(4);
        rtu.Reply(Ack(b));
        if (b == 2)
            rtu.Reply(Ack(2)); // a duplicate: nothing goes twice for it
    }
    Finish();
    EXPECT_EQ(transfer.Result(), 1);
    EXPECT_EQ(transfer.Message(), "更新程序成功！");
    EXPECT_EQ(got, bytes);
    for (int i = 0; i < 20 && rtu.Pending(); ++i) {
        ASSERT_TRUE(rtu.Receive(packet));
        EXPECT_EQ(BlockOf(packet), 4) << "only copies of the last block crossed its ACK";
    }
}

TEST(UpdateTransferTiming, TheDefaultsOutlastASlowRtuAndFindADeadOneWithinAMinute)
{
    const CUpdateTransfer::Timing timing;
    using std::chrono::seconds;
    // Every packet goes again after 5 s, as U-Boot's and tftp-hpa's clients do.
    EXPECT_EQ(timing.resendAfter, seconds(5));
    // An RTU that takes 30 s to acknowledge the WRQ or the last block (erasing, programming)
    // still answers inside the wait, with a resend period to spare.
    EXPECT_GE(CUpdateTransfer::Patience(timing, true), seconds(30) + timing.resendAfter);
    // A dead RTU: the WRQ is never acknowledged, and that wait ends within a minute; one
    // that dies during the transfer is found sooner.
    EXPECT_LE(CUpdateTransfer::Patience(timing, true), seconds(60));
    EXPECT_LE(CUpdateTransfer::Patience(timing, false), seconds(30));
    EXPECT_EQ(CUpdateTransfer::Sends(timing, true), 10u);
    EXPECT_EQ(CUpdateTransfer::Sends(timing, false), 6u);
}

TEST(UpdateTransferSetup, RefusedBeforeAnythingIsSent)
{
    StationDir();
    WriteFile(StationDir() + "/bin/setup.bin", "x");
    CUpdateTransfer transfer;
    // Opening a FIFO must not hold up the transfer (it goes first, freeing such an open).
    const CFifo fifo(StationDir() + "/bin/fifo.bin");
    struct Case {
        std::string target;
        std::string file;
        std::string message;
    } cases[] = {
        {":69", "bin\\setup.bin", "gethostbyname() failed!"},
        {"", "bin\\setup.bin", "gethostbyname() failed!"},
        {"127.0.0.1:0", "bin\\setup.bin", "端口号无效，请输入 IP 地址或 IP 地址:端口（1-65535）"},
        {"127.0.0.1:http", "bin\\setup.bin", "端口号无效，请输入 IP 地址或 IP 地址:端口（1-65535）"},
        {"127.0.0.1:65536", "bin\\setup.bin", "端口号无效，请输入 IP 地址或 IP 地址:端口（1-65535）"},
        {"127.0.0.1:9", "bin\\no-such.bin", "Cannot open file"},
        {"127.0.0.1:9", "bin", "Cannot open file"}, // a folder
        {"127.0.0.1:9", "bin\\fifo.bin", "Cannot open file"},
        {std::string(128, '1'), "bin\\setup.bin", "RTU 地址过长（最多 127 个字符），请检查后重试"},
        {"127.0.0.1:9", std::string(256, 'f'), "文件名过长（最多 255 个字符），请选择路径较短的文件"},
        {"127.0.0.1:9", "bin\\" + std::string(1100, 'n'), "文件名过长（最多 255 个字符），请选择路径较短的文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.file.substr(0, 40));
        RunTransfer(transfer, c.target, c.file);
        EXPECT_EQ(transfer.Result(), 0);
        EXPECT_EQ(transfer.Message(), c.message);
    }
}

TEST(UpdateTransferNames, SentNameAndTarget)
{
    struct NameCase {
        const char* text;
        const char* name;
    } names[] = {{"bin\\sam_rtu.bin", "sam_rtu.bin"}, {"E:\\rtu\\app.bin", "app.bin"},
                 {"/srv/rtu/app.bin", "app.bin"},     {"app.bin", "app.bin"},
                 {"dir\\", ""}};
    for (const auto& c : names)
        EXPECT_EQ(CUpdateTransfer::SentName(c.text), c.name) << c.text;

    struct TargetCase {
        const char* text;
        int ok;
        const char* host;
        unsigned short port;
    } targets[] = {{"192.168.100.75", 1, "192.168.100.75", 69},
                   {"192.168.100.75:6969", 1, "192.168.100.75", 6969},
                   {"rtu.local:70", 1, "rtu.local", 70},
                   {"rtu:", 0, "rtu", 69},
                   {"rtu:123456", 0, "rtu", 69}};
    for (const auto& c : targets) {
        std::string host;
        unsigned short port = 0;
        EXPECT_EQ(CUpdateTransfer::SplitTarget(c.text, host, port), c.ok) << c.text;
        EXPECT_EQ(host, c.host);
        if (c.ok == 1) {
            EXPECT_EQ(port, c.port);
        }
    }
}

} // namespace

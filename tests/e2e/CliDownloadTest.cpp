// kelvane-cli download as a factory rig runs it: a child process against the simulated
// board, its exit code, its log on stdout and Ctrl-C as the stop command.
#include "ChildRun.h"
#include "ProcessStation.h"
#include "RtuSimulator.h"
#include "TestBytes.h"
#include "TextMatch.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>


namespace {

const std::string kCli = KelvaneCliPath();

// A UDP port that was free a moment ago, for a child that must be told its port in advance.
std::uint16_t FreeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

using CliResult = ChildResult;

// Runs kelvane-cli with args, its TFTP server on tftpPort; whileRunning is called every few
// milliseconds with the child's pid until it ends (bounded: the child is killed after two
// minutes).
CliResult RunCli(const std::vector<std::string>& args, std::uint16_t tftpPort,
                 const std::function<void(pid_t)>& whileRunning = {})
{
    std::vector<std::string> argv{kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.env = {"KELVANE_TFTP_PORT=" + std::to_string(tftpPort)};
    if (whileRunning)
        options.whileRunning = [&](pid_t pid, const ChildResult&) { whileRunning(pid); };
    return RunChild(argv, options);
}

class CliDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(kCli))
            GTEST_SKIP() << "kelvane-cli is not built";
        WriteStationBytes("bin/flashboot.bin", RandomBytes(20 * 1024, 11));
        WriteStationBytes("bin/u-boot.bin", RandomBytes(300 * 1024, 12));
        WriteStationBytes("bin/zImage", RandomBytes(200 * 1024, 13));
        fileSystem_ = RandomBytes(2 * 1024 * 1024, 14);
        WriteStationBytes("bin/target.img", fileSystem_);
        port_ = FreeUdpPort();
        ASSERT_NE(port_, 0);
    }

    void StartBoard(rtusim::FaultSettings faults = {})
    {
        rtusim::SimOptions options;
        options.stateDir = FreshFolder("cli-board");
        options.tftpPort = port_;
        options.faults = std::move(faults);
        board_ = std::make_unique<rtusim::RtuSimulator>(options);
        std::string error;
        ASSERT_TRUE(board_->Start(&error)) << error;
        WriteStationFile("download.ini",
                         "[Serial]\r\nPort=" + board_->SlavePath() +
                             "\r\n[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                             "[Common]\r\nselect=0\r\nplan0=cli\r\n[cli]\r\n"
                             "mac0=02:4b:56:00:00:11\r\nmac1=02:4b:56:00:00:12\r\nbootargs=console=ttyS0\r\n");
    }

    void TearDown() override
    {
        if (board_)
            board_->Stop();
    }

    std::vector<std::uint8_t> fileSystem_;
    std::uint16_t port_ = 0;
    std::unique_ptr<rtusim::RtuSimulator> board_;
};

TEST_F(CliDownload, ExitCodesFollowTheJob)
{
    StartBoard();
    const CliResult done = RunCli({"download", "--items", "filesystem, BOOTARGS"}, port_);
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_TRUE(EndsWith(done.out, "->系统下载完成<-\r\n")) << done.out;
    EXPECT_EQ(board_->ReadNor(0x10400000, fileSystem_.size()), fileSystem_);
    EXPECT_EQ(board_->SavedEnv().at("bootargs"), "console=ttyS0 ethaddr0=02:4b:56:00:00:11 ethaddr1=02:4b:56:00:00:12");

    CIniFile(StationHome() + "/download.ini").WriteString("Net", "PCIP", "");
    const CliResult refused = RunCli({"download", "--items", "none"}, port_);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("未指定计算机IP"), std::string::npos) << refused.err;

    const CliResult badItem = RunCli({"download", "--items", "kernel"}, port_);
    EXPECT_EQ(badItem.exitCode, 2);
}

TEST_F(CliDownload, HelpNamesTheItemsTheEnvironmentAndTheExitCodes)
{
    const CliResult help = RunCli({"download", "--help"}, port_);
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"BootLoader", "Linux-Kernel", "FileSystem", "Bootargs", "Test", "none",
                             "KELVANE_HOME", "KELVANE_TFTP_PORT", "退出码", "Ctrl-C"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST_F(CliDownload, AFailedStageExitsWithOne)
{
    rtusim::FaultSettings faults;
    std::string error;
    ASSERT_TRUE(rtusim::ParseFault("can=saveenv", &faults, &error)) << error;
    StartBoard(faults);
    const CliResult failed = RunCli({"download", "--items", "Bootargs"}, port_);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(EndsWith(failed.out, "->保存系统启动参数失败!\r\n")) << failed.out;
}

TEST_F(CliDownload, CtrlCIsTheStopCommand)
{
    rtusim::FaultSettings faults;
    faults.flashDelayMs = 20; // 512 progress bytes: about ten seconds of copying
    StartBoard(faults);
    bool sent = false;
    const CliResult stopped = RunCli({"download", "--items", "FileSystem"}, port_, [&](pid_t pid) {
        if (sent)
            return;
        const auto commands = board_->Commands();
        if (!commands.empty() && commands.back().rfind("cp.b 20008000 10400000", 0) == 0) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_TRUE(EndsWith(stopped.out, "\r\n用户停止下载。\r\n")) << stopped.out;
}

} // namespace

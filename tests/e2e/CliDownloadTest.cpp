// kelvane-cli download as a factory rig runs it: a child process against the simulated
// board, its exit code, its log on stdout and Ctrl-C as the stop command.
#include "ChildRun.h"
#include "LoopbackPorts.h"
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

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>


namespace {

using CliResult = ChildResult;

// Runs kelvane-cli with args, its TFTP server on tftpPort; whileRunning is called every few
// milliseconds with the child's pid until it ends (bounded: the child is killed after two
// minutes).
CliResult RunCli(const std::vector<std::string>& args, std::uint16_t tftpPort,
                 const std::function<void(pid_t)>& whileRunning = {})
{
    ChildOptions options;
    options.env = {"KELVANE_TFTP_PORT=" + std::to_string(tftpPort)};
    if (whileRunning)
        options.whileRunning = [&](pid_t pid, const ChildResult&) { whileRunning(pid); };
    return RunKelvaneCli(args, options);
}

class CliDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
        WriteStationBytes("bin/flashboot.bin", RandomBytes(20 * 1024, 11));
        WriteStationBytes("bin/u-boot.bin", RandomBytes(300 * 1024, 12));
        WriteStationBytes("bin/zImage", RandomBytes(200 * 1024, 13));
        fileSystem_ = RandomBytes(2 * 1024 * 1024, 14);
        WriteStationBytes("bin/target.img", fileSystem_);
        port_ = loopback::FreeUdpPort();
        ASSERT_NE(port_, 0);
    }

    void StartBoard(rtusim::FaultSettings faults = {})
    {
        faults_ = std::move(faults);
        ASSERT_TRUE(StartSimulator());
        WriteStationFile("download.ini",
                         "[Serial]\r\nPort=" + board_->SlavePath() +
                             "\r\n[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                             "[Common]\r\nselect=0\r\nplan0=cli\r\n[cli]\r\n"
                             "mac0=02:4b:56:00:00:11\r\nmac1=02:4b:56:00:00:12\r\nbootargs=console=ttyS0\r\n");
    }

    // The simulated board on a fresh state folder, fetching from port_; false when it did
    // not start.
    bool StartSimulator()
    {
        if (board_)
            board_->Stop();
        rtusim::SimOptions options;
        options.stateDir = FreshFolder("cli-board");
        options.tftpPort = port_;
        options.faults = faults_;
        board_ = std::make_unique<rtusim::RtuSimulator>(options);
        std::string error;
        const bool started = board_->Start(&error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    // Runs kelvane-cli with args (see RunCli). port_ was free when picked, not when the child
    // binds it: when another program took it in between and the station's TFTP server could
    // not start, the run is repeated on another port (the board, if any, moved along).
    CliResult Run(const std::vector<std::string>& args, const std::function<void(pid_t)>& whileRunning = {})
    {
        CliResult result = RunCli(args, port_, whileRunning);
        for (int attempt = 0; attempt < 3 && result.exitCode == 2 && TftpDidNotStart(result); ++attempt) {
            port_ = loopback::FreeUdpPort();
            if (board_) {
                if (!StartSimulator())
                    break;
                CIniFile(StationHome() + "/download.ini").WriteString("Serial", "Port", board_->SlavePath());
            }
            result = RunCli(args, port_, whileRunning);
        }
        return result;
    }

    static bool TftpDidNotStart(const CliResult& result)
    {
        std::string text = result.out + result.err;
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        return text.find("tftp服务") != std::string::npos;
    }

    void TearDown() override
    {
        if (board_)
            board_->Stop();
    }

    std::vector<std::uint8_t> fileSystem_;
    std::uint16_t port_ = 0;
    rtusim::FaultSettings faults_;
    std::unique_ptr<rtusim::RtuSimulator> board_;
};

TEST_F(CliDownload, ExitCodesFollowTheJob)
{
    StartBoard();
    const CliResult done = Run({"download", "--items", "filesystem, BOOTARGS"});
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_TRUE(EndsWith(done.out, "->系统下载完成<-\r\n")) << done.out;
    EXPECT_EQ(board_->ReadNor(0x10400000, fileSystem_.size()), fileSystem_);
    EXPECT_EQ(board_->SavedEnv().at("bootargs"), "console=ttyS0 ethaddr0=02:4b:56:00:00:11 ethaddr1=02:4b:56:00:00:12");

    CIniFile(StationHome() + "/download.ini").WriteString("Net", "PCIP", "");
    const CliResult refused = Run({"download", "--items", "none"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("未指定计算机IP"), std::string::npos) << refused.err;

    const CliResult badItem = Run({"download", "--items", "kernel"});
    EXPECT_EQ(badItem.exitCode, 2);
}

TEST_F(CliDownload, HelpNamesTheItemsTheEnvironmentAndTheExitCodes)
{
    const CliResult help = Run({"download", "--help"});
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
    const CliResult failed = Run({"download", "--items", "Bootargs"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(EndsWith(failed.out, "->保存系统启动参数失败!\r\n")) << failed.out;
}

TEST_F(CliDownload, CtrlCIsTheStopCommand)
{
    rtusim::FaultSettings faults;
    faults.flashDelayMs = 20; // 512 progress bytes: about ten seconds of copying
    StartBoard(faults);
    bool sent = false;
    const CliResult stopped = Run({"download", "--items", "FileSystem"}, [&](pid_t pid) {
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

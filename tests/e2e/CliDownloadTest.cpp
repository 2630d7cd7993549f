// kelvane-cli download as a factory rig runs it: a child process against the simulated
// board, its exit code, its log on stdout and Ctrl-C as the stop command.
#include "ProcessStation.h"
#include "RtuSimulator.h"
#include "TestBytes.h"
#include "TextMatch.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

extern char** environ;

namespace {

const std::string kCli = std::string(KELVANE_BINARY_DIR) + "/src/cli/kelvane-cli";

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

struct CliResult {
    int exitCode = -1;
    std::string out, err;
};

// Runs kelvane-cli with args; whileRunning is called every few milliseconds with the child's
// pid until it ends (bounded: the child is killed after two minutes).
CliResult RunCli(const std::vector<std::string>& args, std::uint16_t tftpPort,
                 const std::function<void(pid_t)>& whileRunning = {})
{
    CliResult result;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("KELVANE_TFTP_PORT=", 0) != 0)
            envText.emplace_back(*e);
    envText.push_back("KELVANE_TFTP_PORT=" + std::to_string(tftpPort));
    std::vector<char*> env;
    for (auto& e : envText)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argText{kCli};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 5) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        if (whileRunning)
            whileRunning(pid);
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    if (open > 0)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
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

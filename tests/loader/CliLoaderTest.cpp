// kelvane-cli loader as a factory rig runs it: a child process against a blank simulated
// board, its exit code, its log on stdout, and Ctrl-C taken between the job's steps.
#include "ProcessStation.h"
#include "RomBoard.h"
#include "TestBytes.h"
#include "TextMatch.h"
#include "serial/Serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

extern char** environ;

namespace {

const std::string kCli = std::string(KELVANE_BINARY_DIR) + "/src/cli/kelvane-cli";

struct CliResult {
    int exitCode = -1;
    std::string out, err;
};

// Runs kelvane-cli with args (its station folder is this program's, by KELVANE_HOME);
// whileRunning sees the child's pid and its output so far every few milliseconds until it
// ends (bounded: the child is killed after two minutes).
CliResult RunCli(const std::vector<std::string>& args,
                 const std::function<void(pid_t, const CliResult&)>& whileRunning = {})
{
    CliResult result;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> argText{kCli};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), environ);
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
            whileRunning(pid, result);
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

class CliLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(kCli))
            GTEST_SKIP() << "kelvane-cli is not built";
        std::string error;
        ASSERT_TRUE(rtusim::WriteStandInApplets(StationHome(), 4096, &error)) << error;
        loader_ = RandomBytes(3000, 21);
        WriteStationBytes("bin/loader.bin", loader_);
    }

    void StartBoard(rtusim::BootRomOptions options = {})
    {
        board_ = std::make_unique<RomBoard>(FreshFolder("cli-board"), options);
        WriteStationFile("download.ini", "[Serial]\r\nPort=" + board_->Port() +
                                             "\r\n[Common]\r\nselect=0\r\nplan0=cli\r\n[cli]\r\n"
                                             "loader.bin=\\bin\\loader.bin\r\n");
    }

    std::vector<std::uint8_t> loader_;
    std::unique_ptr<RomBoard> board_;
};

} // namespace

TEST_F(CliLoader, ExitCodesFollowTheClosingLine)
{
    StartBoard();
    const CliResult done = RunCli({"loader"});
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_TRUE(EndsWith(done.out, "->Exit\r\nTreskBoot下载Ok.\r\n\r\n")) << done.out;
    EXPECT_EQ(board_->ReadNand(208, loader_.size()), loader_);

    CSerial holder; // the port is in use
    ASSERT_EQ(holder.Open(board_->Port(), 115200, 8, 0, 0), 1);
    const CliResult busy = RunCli({"loader"});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_TRUE(EndsWith(busy.out, "打开失败,检测是否被占用\r\nTreskBoot下载Failed.\r\n\r\n")) << busy.out;

    EXPECT_EQ(RunCli({"loader", "--port"}).exitCode, 2);
    const CliResult help = RunCli({"loader", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"tcl_lib/at91sam9x25-ek", "KELVANE_HOME", "退出码", "Ctrl-C", "OFF"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST_F(CliLoader, CtrlCStopsBetweenStepsAndSaysSo)
{
    // A UART at the pace of a real line: the job takes long enough to be interrupted.
    rtusim::BootRomOptions options;
    options.paced = true;
    StartBoard(options);
    bool sent = false;
    const CliResult stopped = RunCli({"loader"}, [&](pid_t pid, const CliResult& sofar) {
        if (!sent && sofar.out.find("->Chip ID match.") != std::string::npos) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    });
    ASSERT_TRUE(sent) << stopped.out;
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_NE(stopped.err.find("已收到 Ctrl-C"), std::string::npos) << stopped.err;
    // The step under way is finished; the job then says it stopped and ends.
    EXPECT_TRUE(EndsWith(stopped.out, "->已按要求停止Loader下载，请将板卡重新上电后再开始\r\n->Exit\r\n"
                                      "TreskBoot下载Failed.\r\n\r\n"))
        << stopped.out;
    EXPECT_EQ(stopped.out.find("->NandFlash Write OK."), std::string::npos) << stopped.out;
}

// kelvane-cli loader as a factory rig runs it: a child process against a blank simulated
// board, its exit code, its log on stdout, and Ctrl-C taken between the job's steps.
#include "ChildRun.h"
#include "ProcessStation.h"
#include "RomBoard.h"
#include "TestBytes.h"
#include "TextMatch.h"
#include "serial/Serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>


namespace {

using CliResult = ChildResult;

// Runs kelvane-cli with args (its station folder is this program's, by KELVANE_HOME);
// whileRunning sees the child's pid and its output so far every few milliseconds until it
// ends (bounded: the child is killed after two minutes).
CliResult RunCli(const std::vector<std::string>& args,
                 const std::function<void(pid_t, const CliResult&)>& whileRunning = {})
{
    ChildOptions options;
    options.whileRunning = whileRunning;
    return RunKelvaneCli(args, options);
}

class CliLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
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

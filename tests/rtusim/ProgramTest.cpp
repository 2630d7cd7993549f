// The rtu-sim program: the board as a process with a symlink to its terminal, signals for
// power cycle and shutdown, and the inspection commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Prerequisite.h"
#include "Crc32.h"
#include "LoopbackTftpServer.h"
#include "ScratchDir.h"
#include "StationEnd.h"

namespace {

// Path of the rtu-sim binary that every Child runs.
const std::string kProgram = RtuSimPath();

// A child process with its stdout on a pipe; killed by its pid if still running at the end.
class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        int fds[2];
        // On a failed pipe no child starts, and pid_ and out_ both stay -1.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        // Built before the fork: the child of a threaded process only execs.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kProgram.c_str()));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        // dup2 puts the write end on stdout without close-on-exec, so only the program keeps it;
        // status 127 reports an exec that failed.
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::execv(kProgram.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // Closing the parent's write end lets Read see the end of output when the program exits.
        out_ = fds[0];
    }
    ~Child()
    {
        // Only a child not yet reaped by Wait is killed.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    pid_t Pid() const { return pid_; }

    // Reads stdout until a line end (lineOnly) or the end of the output, within 20 s.
    std::string Read(bool lineOnly)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (lineOnly && got.find('\n') != std::string::npos) {
                break;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            // In line mode it reads one byte at a time, so nothing past the first line end is
            // consumed.
            const ssize_t n = ::read(out_, buffer, lineOnly ? 1 : sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The exit status, waiting at most 20 s; -1 when it did not end.
    int Wait()
    {
        // 2000 polls of 10 ms give the 20 s limit; death by a signal also reports -1.
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

struct ToolRun {
    int status;
    std::string out;
};

// Reads all output to its end before waiting, so a program that fills the pipe cannot stall.
ToolRun RunTool(const std::vector<std::string>& args)
{
    Child child(args);
    std::string out = child.Read(false);
    return ToolRun{child.Wait(), out};
}

// The image repeats i*7+3 over 10000 bytes, which is 0x2710, the length copied to NOR below.
TEST(RtuSimProgram, RunsTheBoardOnALinkAndShowsWhatItHolds)
{
    const CScratchDir scratch;
    const std::filesystem::path& dir = scratch.Path();
    const std::string state = (dir / "board").string();
    const std::filesystem::path link = dir / "ttyRTU";
    std::string image(10000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>(i * 7 + 3);
    }
    std::ofstream(dir / "image.bin", std::ios::binary) << image;
    std::ofstream(dir / "other.bin", std::ios::binary) << std::string(100, 'x');
    LoopbackTftpServer server({{"flashboot.bin", image}}, {});

    {
        // can=nand is given on the command line, so the board refuses nand commands.
        Child board({"--state", state, "--tftp-port", std::to_string(server.Port()), "--link", link.string(),
                     "--fault", "can=nand"});
        // The program's first output line is the slave terminal path, and the link points there.
        const std::string slave = board.Read(true);
        ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0U) << slave;
        ASSERT_EQ(std::filesystem::read_symlink(link).string() + "\n", slave);

        StationEnd station(link.string());
        ASSERT_TRUE(station.Valid());
        ASSERT_NE(station.CatchBanner().find("U-Boot> "), std::string::npos);
        for (const char* line : {"setenv serverip 127.0.0.1", "setenv ipaddr 192.168.100.128", "erase 10000000 +0x80000",
                                 "tftp 0x20008000 flashboot.bin", "cp.b 20008000 10000000 0x2710", "saveenv"}) {
            EXPECT_EQ(station.Command(line).end, '\x16') << line;
        }
        EXPECT_EQ(station.Command("nand erase 0x80000 0x80000").end, '\x18') << "the fault given on the command line";

        ::kill(board.Pid(), SIGUSR1);  // power cycle
        EXPECT_NE(station.CatchBanner().find("U-Boot> "), std::string::npos);
        // After the power cycle the board answers again at its prompt.
        EXPECT_EQ(station.Command("setenv x y").end, '\x16');

        ::kill(board.Pid(), SIGTERM);
        // SIGTERM ends the program with status 0 and removes the link.
        EXPECT_EQ(board.Wait(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link goes with the board";

    // env reads the saved environment from the state folder, so x=y, set after saveenv, is absent.
    const ToolRun env = RunTool({"env", "--state", state});
    EXPECT_EQ(env.status, 0);
    EXPECT_NE(env.out.find("serverip=127.0.0.1\n"), std::string::npos) << env.out;
    EXPECT_NE(env.out.find("ipaddr=192.168.100.128\n"), std::string::npos);
    EXPECT_EQ(env.out.find("x=y"), std::string::npos) << "set after the save";

    // flash-cmp exits 0 when NOR matches the file, and 1 with the differing address; other.bin
    // already differs at the first byte.
    EXPECT_EQ(RunTool({"flash-cmp", "--state", state, "--nor", "0x10000000", (dir / "image.bin").string()}).status, 0);
    const ToolRun differ = RunTool({"flash-cmp", "--state", state, "--nor", "0x10000000", (dir / "other.bin").string()});
    EXPECT_EQ(differ.status, 1);
    EXPECT_NE(differ.out.find("0x10000000"), std::string::npos) << differ.out;

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08x\n", rtusim::Crc32Update(0, bytes, image.size()));
    // The unprefixed length 10000 is read as decimal here, since a hex count would take in erased
    // bytes past the image and change the sum.
    EXPECT_EQ(RunTool({"flash-sum", "--state", state, "--nor", "0x10000000", "10000"}).out, expected);
    // Past the image: erased.
    const std::string erased(0x100, '\xFF');
    std::snprintf(expected, sizeof expected, "%08x\n",
                  rtusim::Crc32Update(0, reinterpret_cast<const std::uint8_t*>(erased.data()), erased.size()));
    // 0x10070000 lies inside the 0x80000 bytes erased earlier but past the image.
    EXPECT_EQ(RunTool({"flash-sum", "--state", state, "--nor", "0x10070000", "0x100"}).out, expected);

    // Missing arguments and an unknown fault both end with status 2.
    EXPECT_EQ(RunTool({"flash-sum", "--state", state}).status, 2);
    EXPECT_EQ(RunTool({"--state", state, "--fault", "explode"}).status, 2);
}

}  // namespace

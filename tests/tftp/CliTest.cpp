// kelvane-cli serve and update as an operator or a rig runs them: output channels, exit
// codes, Ctrl-C, KELVANE_HOME and KELVANE_TFTP_PORT.
#include "Prerequisite.h"
#include "TftpTestKit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace tftptest;

namespace {

// The path is read once, at static initialization before any test runs.
const std::string kCli = KelvaneCliPath();

// Runs the CLI (or the given program, which then runs it) to its end; exit status, with
// stdout and stderr.
int RunCli(const std::vector<std::string>& args, std::string& out, std::string& err,
           const std::string& program = kCli)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Output goes to files below the station folder and is read back after the child has ended.
    const std::string outPath = StationDir() + "/cli.out";
    const std::string errPath = StationDir() + "/cli.err";
    int status = -1;
    {
        CChild child(argv, outPath, errPath);
        // Waits up to 60 seconds. The returned exit status is what the tests compare against 0, 1
        // or 2.
        status = child.Wait(std::chrono::seconds(60));
    }
    out = ReadFile(outPath);
    err = ReadFile(errPath);
    return status;
}

// Checks end to end that serve hands out an image from bin/ over TFTP and exits 0 on SIGINT.
TEST(KelvaneCliServe, ServesThePlanUntilCtrlC)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    REQUIRE_PREREQUISITE(Installed("curl"), "needs curl (scripts/setup.sh)");
    StationDir();
    const std::string bytes = RandomBytes(30000, 21);
    WriteFile(StationDir() + "/bin/zImage", bytes); // empty plan: every image from bin/
    WriteFile(StationDir() + "/download.ini", "[Common]\r\nselect=0\r\n");
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    const std::string outPath = StationDir() + "/serve.out";
    const std::string errPath = StationDir() + "/serve.err";
    CChild serve({kCli, "serve"}, outPath, errPath);

    // It says on stderr which port it bound.
    std::smatch m;
    const std::regex announced("UDP 端口 ([0-9]+)");
    std::string err;
    // Rereads stderr every 10 ms, up to 1000 times (about 10 seconds), and stops early if the
    // server exits.
    for (int i = 0; i < 1000 && serve.Running(); ++i) {
        err = ReadFile(errPath);
        if (std::regex_search(err, m, announced))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::regex_search(err, m, announced)) << err;
    const std::string port = m[1].str();

    const std::string got = StationDir() + "/serve-got";
    // Asks for 8192-byte blocks. If the server accepts that, the 30000 bytes arrive in four data
    // packets: three of 8192 and one of 5424.
    CChild curl({"curl", "-sS", "--max-time", "20", "--tftp-blksize", "8192", "-o", got,
                 "tftp://127.0.0.1:" + port + "/zImage"});
    EXPECT_EQ(curl.Wait(), 0);
    EXPECT_EQ(ReadFile(got), bytes);

    ::kill(serve.Pid(), SIGINT);
    EXPECT_EQ(serve.Wait(), 0);
    // stdout lists the served file name with CRLF line ends.
    EXPECT_EQ(ReadFile(outPath), "\r\nfilename:zImage\r\n");
}

TEST(KelvaneCliServe, PortTakenAndUsage)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    StationDir();
    // Holding the port on loopback is enough to make the server's bind on all addresses fail, so
    // serve exits 1.
    CUdpPeer holder; // holds a loopback port; the server binds all addresses
    ::setenv("KELVANE_TFTP_PORT", std::to_string(holder.Port()).c_str(), 1);
    std::string out;
    std::string err;
    EXPECT_EQ(RunCli({"serve"}, out, err), 1);
    EXPECT_NE(err.find("TFTP 服务器无法启动"), std::string::npos) << err;

    // A value that is no port number is refused, not replaced by port 69.
    for (const std::string value : {"abc", "70000"}) {
        ::setenv("KELVANE_TFTP_PORT", value.c_str(), 1);
        // Both a non-numeric value and one above 65535 exit 1, with the refusal on stderr and the
        // value itself quoted on stdout.
        EXPECT_EQ(RunCli({"serve"}, out, err), 1);
        EXPECT_NE(err.find("KELVANE_TFTP_PORT 不是 0–65535 的端口号，请改正或删除它"),
                  std::string::npos)
            << err;
        EXPECT_EQ(out, "KELVANE_TFTP_PORT 的值“" + value + "”不是 0–65535 的端口号，请改正或删除它\r\n");
    }
    ::setenv("KELVANE_TFTP_PORT", "0", 1);

    // Help exits 0. An unknown option or an option missing its argument exits 2, while runtime
    // failures exit 1.
    EXPECT_EQ(RunCli({"serve", "--help"}, out, err), 0);
    EXPECT_NE(out.find("KELVANE_TFTP_PORT"), std::string::npos);
    EXPECT_NE(out.find("KELVANE_HOME"), std::string::npos);
    EXPECT_EQ(RunCli({"serve", "--bogus"}, out, err), 2);
    EXPECT_EQ(RunCli({"update", "--help"}, out, err), 0);
    EXPECT_NE(out.find("--ip TARGET"), std::string::npos);
    EXPECT_EQ(RunCli({"update", "--bogus"}, out, err), 2);
    EXPECT_EQ(RunCli({"update", "--file"}, out, err), 2);
    EXPECT_NE(err.find("选项 --file 缺少参数"), std::string::npos) << err;
}

TEST(KelvaneCliServe, TellsHowToGrantAPrivilegedPort)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    REQUIRE_PREREQUISITE(RunningAsRoot() && Executable("/usr/bin/setpriv"),
                         "needs root and setpriv to run the server as nobody");
    StationDir();
    // Port 69 as a user without rights: the bind is refused before the port is looked at.
    ::setenv("KELVANE_TFTP_PORT", "69", 1);
    std::string out;
    std::string err;
    // setpriv drops to uid and gid 65534 with no supplementary groups before running the CLI, so
    // the bind to port 69 lacks the right.
    const int status = RunCli({"--reuid=65534", "--regid=65534", "--clear-groups", kCli, "serve"},
                              out, err, "/usr/bin/setpriv");
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("没有绑定 UDP 端口 69 的权限"), std::string::npos) << err;
    EXPECT_NE(err.find("cap_net_bind_service"), std::string::npos) << err;
}

TEST(KelvaneCliUpdate, PushesTheFileAndReportsOnStdout)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    REQUIRE_PREREQUISITE(CanRunTftpdHpa(), "needs root and tftpd-hpa (scripts/setup.sh)");
    StationDir();
    CTftpdHpa tftpd;
    ASSERT_TRUE(tftpd.Ready());
    const std::string bytes = RandomBytes(70000, 22);
    WriteFile(StationDir() + "/bin/cli-app.bin", bytes);
    std::string out;
    std::string err;
    // The file is named by a backslash path relative to the station folder. The server stores it
    // under its base name only, as the read from tftpd.Dir() checks.
    EXPECT_EQ(RunCli({"update", "--ip", "127.0.0.1:" + std::to_string(tftpd.Port()), "--file",
                      "bin\\cli-app.bin"},
                     out, err),
              0);
    EXPECT_EQ(out, "更新程序成功！\n");
    EXPECT_EQ(ReadFile(tftpd.Dir() + "/cli-app.bin"), bytes);

    // The --option=value form is accepted too. A file that cannot be opened gives exit 1.
    EXPECT_EQ(RunCli({"update", "--ip=127.0.0.1:" + std::to_string(tftpd.Port()),
                      "--file=bin\\no-such.bin"},
                     out, err),
              1);
    EXPECT_EQ(out, "Cannot open file\n");
}

TEST(KelvaneCliUpdate, CtrlCCancelsTheTransfer)
{
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    StationDir();
    WriteFile(StationDir() + "/bin/sam_rtu.bin", RandomBytes(3000, 23));
    CUdpPeer rtu; // receives the WRQ and never answers
    const std::string outPath = StationDir() + "/update.out";
    // No --file is given, yet the request names sam_rtu.bin, the file written to bin/ above.
    CChild update({kCli, "update", "--ip", "127.0.0.1:" + std::to_string(rtu.Port())}, outPath);
    std::string wrq;
    ASSERT_TRUE(rtu.Receive(wrq));
    // A TFTP write request is opcode 2 in two big-endian bytes, the file name, a zero byte, the
    // mode "octet" and a zero byte.
    EXPECT_EQ(wrq, Be16(2) + "sam_rtu.bin" + std::string(1, '\0') + "octet" + std::string(1, '\0'));
    ::kill(update.Pid(), SIGINT);
    // A transfer interrupted before any answer exits 1 and prints its cancel message on stdout.
    EXPECT_EQ(update.Wait(), 1);
    EXPECT_EQ(ReadFile(outPath), "更新已取消\n");
    EXPECT_FALSE(rtu.Pending());
}

} // namespace

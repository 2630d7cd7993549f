// A refused download start says what was tried and why it failed: the console's text, then
// one line naming the folder or file and its problem, the serial port with its device path
// and the system's reason, or the TFTP server's real port and whether it is taken. On real
// folders and files, real pseudo-terminals and device paths, and real sockets; the window's
// path in-process, kelvane-cli's as a child process.
#include "ChildRun.h"
#include "FastDialogue.h"
#include "Prerequisite.h"
#include "Pty.h"
#include "RecordingConsole.h"
#include "StationDir.h"
#include "config/Config.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kNoPort = "串口无法打开，请重新配置串口\r\n通过菜单 工具->选项";
const std::string kNoTftp = "TFTP服务无法启动，请确认UDP端口(69)是否被占用";
const std::string kTftpAtStartUp = "tftp服务启动失败，可能打开了多个下载程序或者UDP端口69被其他程序占用";
const std::string kNoPcIp = "未指定计算机IP";

// Sets an environment variable for as long as it lives; the station folder is computed again.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            previous_ = old;
        ::setenv(name, value.c_str(), 1);
        ResetProgramDirCache();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
        ResetProgramDirCache();
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// A UDP port held by a socket of this process (bound to every address, as the station binds).
class HeldUdpPort {
public:
    HeldUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port_ = ntohs(addr.sin_port);
    }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;
    ~HeldUdpPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::string Port() const { return std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Another process that holds a device open and locked, as a terminal program does, until the
// object goes.
class LockingChild {
public:
    explicit LockingChild(const std::string& path)
    {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls here: the test program has threads.
            ::close(ready[0]);
            ::close(release[1]); // or the read below would never see the end of the pipe
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            [[maybe_unused]] const ssize_t told = ::write(ready[1], &ok, 1);
            char byte = 0;
            [[maybe_unused]] const ssize_t got = ::read(release[0], &byte, 1); // ends with the pipe
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        pollfd p{ready[0], POLLIN, 0};
        char ok = '0';
        if (pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &ok, 1) == 1)
            locked_ = ok == '1';
        ::close(ready[0]);
    }
    LockingChild(const LockingChild&) = delete;
    LockingChild& operator=(const LockingChild&) = delete;
    ~LockingChild()
    {
        if (release_ >= 0)
            ::close(release_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool Locked() const { return locked_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

std::string OwnCommandName()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string Ini(const std::string& port, const std::string& pcip = "127.0.0.1")
{
    return "[Serial]\r\nPort=" + port + "\r\n[Net]\r\nPCIP=" + pcip + "\r\nRTUIP=127.0.0.2\r\n";
}

// The station's start-up and start-download command as the window runs them; the message
// boxes they asked for.
std::vector<std::string> RefusedBoxes(FrontEnd frontEnd = FrontEnd::Window)
{
    CRecordingConsole notes;
    {
        CStation station(FastDialogueTiming());
        station.SetFrontEnd(frontEnd);
        station.Sink().Listen(&notes);
        station.StartUp();
        EXPECT_EQ(station.PrepareDownload(), 0);
        station.Sink().Listen(nullptr);
    }
    return notes.Boxes();
}

struct Case {
    const char* what;
    // Prepares the station folder (or points KELVANE_HOME elsewhere); returns the cause line.
    std::function<std::string(StationDir&, std::vector<std::unique_ptr<ScopedEnv>>&)> prepare;
    // The refusal's own text; empty: the first check that fails depends on the machine (the
    // default port COM1 is /dev/ttyS0, which may exist), so only the cause line is compared.
    std::string refusal;
};

TEST(StartFailure, EachCauseGivesItsLine)
{
    CPty board;
    ASSERT_TRUE(board.Valid());
    const std::string fill = "请在 工具->选项 中设置串口、计算机IP 和下载方案";
    const std::string pick = "：请在 工具->选项 的 通讯 页 改为板卡所连的串口";
    std::vector<Case> cases = {
        {"no station folder",
         [](StationDir& dir, auto& env) {
             const std::string none = dir.Path() + "/none";
             env.push_back(std::make_unique<ScopedEnv>("KELVANE_HOME", none));
             return "站点目录 " + none + " 不存在：请创建它并放入 download.ini，或用 KELVANE_HOME 指定站点目录";
         },
         ""},
        {"station folder is a file",
         [](StationDir& dir, auto& env) {
             const std::string file = dir.WriteFile("plain", "x");
             env.push_back(std::make_unique<ScopedEnv>("KELVANE_HOME", file));
             return "站点目录 " + file + " 不是目录：请用 KELVANE_HOME 指定站点目录";
         },
         ""},
        {"no download.ini",
         [&](StationDir& dir, auto&) {
             return dir.IniPath() + " 不存在：" + fill + " (启动时只写入了默认串口 COM1)";
         },
         ""},
        {"empty download.ini",
         [&](StationDir& dir, auto&) {
             dir.WriteIniBytes("");
             return dir.IniPath() + " 是空文件：" + fill + " (启动时只写入了默认串口 COM1)";
         },
         ""},
        {"download.ini is a folder",
         [](StationDir& dir, auto&) {
             std::filesystem::create_directory(dir.IniPath());
             return dir.IniPath() + " 不是普通文件：请把它换成站点的 download.ini";
         },
         ""},
        {"device missing",
         [&](StationDir& dir, auto&) {
             dir.WriteIni(Ini(dir.Path() + "/ttyNone"));
             return "串口 " + dir.Path() + "/ttyNone 不存在 (No such file or directory)" + pick;
         },
         kNoPort},
        {"a bare name maps to /dev",
         [&](StationDir& dir, auto&) {
             dir.WriteIni(Ini("ttyKelvaneNone"));
             return "串口 ttyKelvaneNone (/dev/ttyKelvaneNone) 不存在 (No such file or directory)" + pick;
         },
         kNoPort},
        {"a name that is no device",
         [](StationDir& dir, auto&) {
             dir.WriteIni(Ini("usb/0"));
             return std::string("串口名“usb/0”不对应任何设备：请在 工具->选项 的 通讯 页 填写 COM1、ttyUSB0 或 "
                                "/dev/ttyUSB0 这样的串口名");
         },
         kNoPort},
        {"a plain file",
         [&](StationDir& dir, auto&) {
             const std::string file = dir.WriteFile("not-a-tty", "x");
             dir.WriteIni(Ini(file));
             return "串口 " + file + " 不是串口设备" + pick;
         },
         kNoPort},
        {"a device that is no terminal",
         [&](StationDir& dir, auto&) {
             dir.WriteIni(Ini("/dev/null"));
             return "串口 /dev/null 不是可用的串口 (无法设为 115200 8N1: Inappropriate ioctl for device)" + pick;
         },
         kNoPort},
        {"no PC address",
         [&](StationDir& dir, auto&) {
             dir.WriteIni(Ini(board.SlavePath(), ""));
             return dir.IniPath() + " 中 [Net] PCIP 为空：请在 工具->选项 的 通讯 页填写与 RTU 同一网段的本机地址";
         },
         kNoPcIp},
    };
    if (::geteuid() != 0) {
        // Rights are not checked for root: these two only where the test runs as a user.
        cases.push_back({"download.ini unreadable",
                         [](StationDir& dir, auto&) {
                             dir.WriteIni(Ini("ttyKelvaneNone"));
                             ::chmod(dir.IniPath().c_str(), 0);
                             return "无法读取 " + dir.IniPath() + " (Permission denied)：请检查它的权限 (chmod u+rw " +
                                    dir.IniPath() + ")";
                         },
                         ""});
        cases.push_back({"no right to the device",
                         [&](StationDir& dir, auto&) {
                             const std::string device = dir.Path() + "/ttyLocked";
                             std::filesystem::create_symlink(board.SlavePath(), device);
                             ::chmod(board.SlavePath().c_str(), 0);
                             dir.WriteIni(Ini(device));
                             return "没有打开串口 " + device + " 的权限 (Permission denied)：请把用户加入 dialout 组";
                         },
                         kNoPort});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        StationDir dir;
        std::vector<std::unique_ptr<ScopedEnv>> env;
        env.push_back(std::make_unique<ScopedEnv>("KELVANE_TFTP_PORT", "0"));
        const std::string cause = c.prepare(dir, env);
        const std::vector<std::string> boxes = RefusedBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        if (::geteuid() != 0 && (std::string(c.what) == "no right to the device" ||
                                 std::string(c.what) == "download.ini unreadable")) {
            // The rest of the line names this user, or what start-up wrote.
            EXPECT_NE(boxes[0].find("\r\n" + cause), std::string::npos) << boxes[0];
        } else if (!c.refusal.empty()) {
            EXPECT_EQ(boxes[0], c.refusal + "\r\n" + cause);
        } else {
            const std::string& box = boxes[0];
            EXPECT_TRUE(box == kNoPort + "\r\n" + cause || box == kNoPcIp + "\r\n" + cause) << box;
        }
    }
}

// Another program has the port open and locked: the line names it.
TEST(StartFailure, APortHeldByAnotherProgramNamesIt)
{
    CPty board;
    ASSERT_TRUE(board.Valid());
    StationDir dir(Ini(board.SlavePath()));
    ScopedEnv port("KELVANE_TFTP_PORT", "0");
    LockingChild other(board.SlavePath());
    ASSERT_TRUE(other.Locked());
    EXPECT_EQ(RefusedBoxes(), std::vector<std::string>{
                                  kNoPort + "\r\n串口 " + board.SlavePath() + " 正被 " + OwnCommandName() +
                                  " (pid " + std::to_string(other.Pid()) + ") 使用：请关闭它后重试"});
}

// The TFTP server's real port, taken or not a port at all: the start-up text and the start's
// text, each followed by the line that names it.
TEST(StartFailure, TheTftpPortIsNamed)
{
    CPty board;
    ASSERT_TRUE(board.Valid());
    StationDir dir(Ini(board.SlavePath()));
    {
        HeldUdpPort held;
        ScopedEnv port("KELVANE_TFTP_PORT", held.Port());
        const std::string taken = "UDP 端口 " + held.Port() +
                                  " 已被其他程序占用 (Address already in use)：请关闭占用它的程序 "
                                  "(如系统的 TFTP 服务或另一个下载程序)，或用 KELVANE_TFTP_PORT 指定其他端口";
        EXPECT_EQ(RefusedBoxes(),
                  (std::vector<std::string>{kTftpAtStartUp + "\r\n" + taken, kNoTftp + "\r\n" + taken}));
    }
    {
        ScopedEnv port("KELVANE_TFTP_PORT", "tftp");
        const std::string invalid = "KELVANE_TFTP_PORT 不是 0–65535 的端口号，请改正或删除它";
        EXPECT_EQ(RefusedBoxes(),
                  (std::vector<std::string>{kTftpAtStartUp + "\r\n" + invalid, kNoTftp + "\r\n" + invalid}));
    }
    if (::geteuid() != 0) {
        // Port 69 without the right to bind it (root may bind it: not tried then, so that a
        // test never takes the port from a TFTP service of the machine).
        ScopedEnv port("KELVANE_TFTP_PORT", "69");
        const std::vector<std::string> boxes = RefusedBoxes();
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_NE(boxes[1].find("\r\n没有绑定 UDP 端口 69 的权限 (Permission denied)：请以 root 运行，或执行 "
                                "sudo setcap cap_net_bind_service=+ep /"),
                  std::string::npos)
            << boxes[1];
    }
}

// kelvane-cli shows the same causes, and its lines say what to change on the command line or
// in download.ini: it has no menu.
TEST(StartFailure, TheCliNamesTheCauseAndItsRemedy)
{
    const std::string cli = KelvaneCliPath();
    ASSERT_TRUE(std::filesystem::exists(cli)) << cli;
    CPty board;
    ASSERT_TRUE(board.Valid());
    StationDir dir;
    HeldUdpPort held;
    struct CliCase {
        const char* what;
        std::string home;
        std::string ini; // empty: none written
        std::string tftpPort;
        std::string refusal;
        std::string cause;
    };
    const std::string none = dir.Path() + "/none";
    const CliCase cases[] = {
        {"no station folder", none, "", "0", "",
         "站点目录 " + none + " 不存在：请创建它并放入 download.ini，或用 KELVANE_HOME 指定站点目录"},
        {"no download.ini", dir.Path(), "", "0", "",
         dir.IniPath() + " 不存在：请放入站点的 download.ini，或用 KELVANE_HOME 指定它所在的目录 "
                         "(启动时只写入了默认串口 COM1)"},
        {"device missing", dir.Path(), Ini("ttyKelvaneNone"), "0", kNoPort,
         "串口 ttyKelvaneNone (/dev/ttyKelvaneNone) 不存在 (No such file or directory)：请在 download.ini 的 "
         "[Serial] Port 改为板卡所连的串口"},
        {"no PC address", dir.Path(), Ini(board.SlavePath(), ""), "0", kNoPcIp,
         dir.IniPath() + " 中 [Net] PCIP 为空：请在 [Net] 下写入 PCIP=与 RTU 同一网段的本机地址"},
        {"TFTP port taken", dir.Path(), Ini(board.SlavePath()), held.Port(), kNoTftp,
         "UDP 端口 " + held.Port() + " 已被其他程序占用 (Address already in use)"},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir.IniPath());
        if (!c.ini.empty())
            dir.WriteIni(c.ini);
        ChildOptions options;
        options.env = {"KELVANE_HOME=" + c.home, "KELVANE_TFTP_PORT=" + c.tftpPort};
        const ChildResult run = RunChild({cli, "download", "--items", "none"}, options);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        const std::string shown = c.refusal.empty() ? "\r\n" + c.cause + "\n" : c.refusal + "\r\n" + c.cause;
        EXPECT_NE(run.err.find(shown), std::string::npos) << run.err;
        // The added line never points at a menu.
        const std::size_t last = run.err.rfind("\r\n");
        ASSERT_NE(last, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("工具->选项", last), std::string::npos) << run.err;
    }
}

// The two causes root never meets, tried where the tests run as root: kelvane-cli as the user
// nobody, on a download.ini it may not read and on a device it may not open.
TEST(StartFailure, AsAUserMissingRightsAreNamed)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "as a user, StartFailure.EachCauseGivesItsLine tries both in this process";
    REQUIRE_PREREQUISITE(Executable(KelvaneCliPath()), "kelvane-cli is not built");
    REQUIRE_PREREQUISITE(Executable("/usr/bin/setpriv"), "needs setpriv to run kelvane-cli as nobody");
    CPty board;
    ASSERT_TRUE(board.Valid());
    StationDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    struct UserCase {
        const char* what;
        std::string ini;
        mode_t iniMode;
        std::string cause;
    };
    const UserCase cases[] = {
        {"download.ini unreadable", Ini("ttyKelvaneNone"), 0,
         "无法读取 " + dir.IniPath() + " (Permission denied)"},
        {"no right to the device", Ini(board.SlavePath()), 0644,
         "没有打开串口 " + board.SlavePath() + " 的权限 (Permission denied)"},
    };
    for (const UserCase& c : cases) {
        SCOPED_TRACE(c.what);
        dir.WriteIni(c.ini);
        ASSERT_EQ(::chmod(dir.IniPath().c_str(), c.iniMode), 0);
        ChildOptions options;
        options.env = {"KELVANE_HOME=" + dir.Path(), "KELVANE_TFTP_PORT=0"};
        const ChildResult run = RunChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          KelvaneCliPath(), "download", "--items", "none"},
                                         options);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find("\r\n" + c.cause), std::string::npos) << run.err;
    }
}

} // namespace

/*
 * Builds the one-line causes shown under a refused start from the system's own answers: stat, open
 * and read of the station folder and download.ini, the step and errno that CSerial::Open recorded,
 * and the TFTP server's start state. Each function checks its cases in a fixed order and returns
 * the first that applies, so the most basic problem is named first. An empty string means nothing
 * was found. DeviceHolder and the helpers above it walk /proc to name the process holding a busy
 * port, and HeldBy puts that name into the busy and locked messages.
 */
#include "station/StartCause.h"

#include "config/Config.h"
#include "tftp/TftpServer.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bounds of the look for a device's holder: processes, and descriptors of each.
constexpr int kMaxProcesses = 65536;
constexpr int kMaxDescriptors = 4096;

// Formats an errno value as " (text)" with its leading space, so callers can append it straight
// after a path or port.
std::string Reason(int error)
{
    return std::string(" (") + std::strerror(error) + ")";
}

// Closes a directory stream on every return.
class DirStream {
public:
    // opendir may fail, for example for a process that has exited or another user's /proc entry;
    // dir_ is then null and Next reports the end at once, so that directory is simply skipped.
    explicit DirStream(const std::string& path) : dir_(::opendir(path.c_str())) {}
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream()
    {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    // The next entry's name; false at the end.
    bool Next(std::string& name)
    {
        if (dir_ == nullptr)
            return false;
        const dirent* entry = ::readdir(dir_);
        if (entry == nullptr)
            return false;
        // Copied out because the entry readdir returns is only valid until the next readdir or
        // closedir.
        name = entry->d_name;
        return true;
    }

private:
    DIR* dir_;
};

std::string ReadLink(const std::string& path)
{
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink does not add a NUL, so the string is built from the returned length; a failure (-1)
    // or an empty result gives an empty string, which matches no device path.
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

bool AllDigits(const std::string& text)
{
    // Only names made wholly of digits are process ids or descriptor numbers; this drops "self",
    // "." and the other /proc entries.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string Comm(const std::string& pid)
{
    std::string name;
    const int fd = ::open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return name;
    char buffer[64];
    // The kernel ends the name with a newline, which is stripped below; a failed read leaves the
    // name empty, and the caller then falls back to the bare pid.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n > 0)
        name.assign(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name;
}

// The user's name for the usermod command.
std::string UserName()
{
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    // When the lookup fails, the command keeps the shell variable, which the user's shell expands
    // when the line is pasted.
    return "$USER";
}

// The group that may open the device: its owning group when that group may read and write
// it, else dialout (Debian's group for serial ports).
std::string DeviceGroup(const std::string& path)
{
    struct stat st {};
    // The owning group is named only when both its read and write bits are set; a failed stat, a
    // failed lookup or a group named root all fall back to dialout.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        std::vector<char> buffer(4096);
        group entry{};
        group* found = nullptr;
        if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && std::strcmp(found->gr_name, "root") != 0)
            return found->gr_name;
    }
    return "dialout";
}

// " 正被 minicom (pid 1234) 使用", or " 正被其他程序使用" when the holder is not seen.
std::string HeldBy(const std::string& path)
{
    const std::string holder = DeviceHolder(path);
    return holder.empty() ? " 正被其他程序使用" : " 正被 " + holder + " 使用";
}

std::string ThisProgram()
{
    // The resolved path of the running executable, used in the setcap command; the fixed name is
    // used only when /proc/self/exe cannot be read.
    const std::string self = ReadLink("/proc/self/exe");
    return self.empty() ? "kelvane-cli" : self;
}

} // namespace

// The checks go from the folder, to the file, to its first byte, each only after the one before
// passed, so the message names the first thing to fix. An empty return means the folder exists and
// download.ini is a non-empty, readable regular file.
std::string StationFolderCause(FrontEnd frontEnd)
{
    const std::string dir = ProgramDir();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        // errno is saved at once, because building the message strings could change it.
        const int err = errno;
        if (err == ENOENT)
            return "站点目录 " + dir + " 不存在：请创建它并放入 download.ini，或用 KELVANE_HOME 指定站点目录";
        return "无法访问站点目录 " + dir + Reason(err) + "：请检查它的权限";
    }
    if (!S_ISDIR(st.st_mode))
        return "站点目录 " + dir + " 不是目录：请用 KELVANE_HOME 指定站点目录";

    const std::string ini = IniPath();
    // The remedy for a missing or empty download.ini depends on the front end: the window fills it
    // from its options sheet, while the command line needs the file put in place.
    const std::string fill = frontEnd == FrontEnd::Window
                                 ? "请在 工具->选项 中设置串口、计算机IP 和下载方案"
                                 : "请放入站点的 download.ini，或用 KELVANE_HOME 指定它所在的目录";
    if (::stat(ini.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return ini + " 不存在：" + fill;
        return "无法访问 " + ini + Reason(err) + "：请检查站点目录的权限";
    }
    if (!S_ISREG(st.st_mode))
        return ini + " 不是普通文件：请把它换成站点的 download.ini";
    const int fd = ::open(ini.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return "无法读取 " + ini + Reason(err) + "：请检查它的权限 (chmod u+rw " + ini + ")";
    }
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    // Saved before close, which may itself set errno; it is used only when the read failed.
    const int err = errno;
    ::close(fd);
    if (n < 0)
        return "无法读取 " + ini + Reason(err) + "：请检查该文件";
    // A single byte is read only to tell an empty file from one with content.
    if (n == 0)
        return ini + " 是空文件：" + fill;
    return {};
}

std::string SerialOpenCause(const std::string& portName, const SerialOpenError& error,
                            FrontEnd frontEnd)
{
    const std::string where = frontEnd == FrontEnd::Window ? "工具->选项 的 通讯 页"
                                                            : "download.ini 的 [Serial] Port";
    const std::string pick = "：请在 " + where + " 改为板卡所连的串口";
    // Prefers the path Open actually tried; otherwise the path is worked out from the name again,
    // e.g. "COM3" gives "/dev/ttyS2".
    const std::string path = error.path.empty() ? CSerial::DevicePath(portName) : error.path;
    // The path is shown beside the name only when it adds something: "COM3" with "/dev/ttyS2"
    // shows both, while "/dev/ttyUSB0" given as the name is shown once.
    const std::string port =
        path.empty() || path == portName ? "串口 " + portName : "串口 " + portName + " (" + path + ")";
    switch (error.step) {
    case SerialOpenError::Step::None:
        return {};
    case SerialOpenError::Step::NoDevice:
        return "串口名“" + portName + "”不对应任何设备：请在 " + where +
               " 填写 COM1、ttyUSB0 或 /dev/ttyUSB0 这样的串口名";
    case SerialOpenError::Step::NotCharDevice:
        return port + " 不是串口设备" + pick;
    case SerialOpenError::Step::Locked:
        return port + HeldBy(path) + "：请关闭它后重试";
    case SerialOpenError::Step::Configure:
        return port + " 不是可用的串口 (无法设为 115200 8N1" +
               (error.error != 0 ? std::string(": ") + std::strerror(error.error) : std::string()) +
               ")" + pick;
    // An open(2) failure is told apart by its errno in the second switch.
    case SerialOpenError::Step::Open:
        break;
    }
    switch (error.error) {
    case ENOENT:
    case ENOTDIR:
        return port + " 不存在" + Reason(error.error) + pick;
    case EACCES:
    case EPERM: {
        // Names the group that owns the device when that group has read-write access, so the
        // usermod command adds the user to a group that can open it.
        const std::string group = DeviceGroup(path);
        return "没有打开" + port + " 的权限" + Reason(error.error) + "：请把用户加入 " + group +
               " 组 (sudo usermod -aG " + group + " " + UserName() + ") 后重新登录";
    }
    case EBUSY:
        return port + HeldBy(path) + Reason(error.error) + "：请关闭它后重试";
    case EISDIR:
        return port + " 不是串口设备" + Reason(error.error) + pick;
    default:
        return "无法打开" + port + Reason(error.error) + "：请检查串口线或 USB 转串口适配器后重试";
    }
}

std::string TftpStartCause(const CTftpServer& server)
{
    if (server.PortInvalid() == 1)
        return "KELVANE_TFTP_PORT 不是 0–65535 的端口号，请改正或删除它";
    const std::string port = std::to_string(server.TriedPort());
    const int error = server.StartError();
    // BindDenied covers a denied bind even when no errno was kept; Reason then shows EACCES's text
    // rather than the text for 0.
    if (server.BindDenied() == 1 || error == EACCES || error == EPERM)
        return "没有绑定 UDP 端口 " + port + " 的权限" + Reason(error == 0 ? EACCES : error) +
               "：请以 root 运行，或执行 sudo setcap cap_net_bind_service=+ep " + ThisProgram() +
               "，或用 KELVANE_TFTP_PORT 指定 1024 以上的端口";
    if (error == EADDRINUSE)
        return "UDP 端口 " + port + " 已被其他程序占用" + Reason(error) +
               "：请关闭占用它的程序 (如系统的 TFTP 服务或另一个下载程序)，或用 KELVANE_TFTP_PORT "
               "指定其他端口";
    if (error != 0)
        return "TFTP 服务器无法在 UDP 端口 " + port + " 上启动" + Reason(error);
    // Reached with a valid port, no denied bind and no errno, so there is no system reason to
    // name.
    return "TFTP 服务器无法启动 (系统资源不足)：请关闭一些程序后重试";
}

std::string MissingPcIpCause(FrontEnd frontEnd)
{
    if (frontEnd == FrontEnd::Window)
        return IniPath() + " 中 [Net] PCIP 为空：请在 工具->选项 的 通讯 页填写与 RTU 同一网段的本机地址";
    return IniPath() + " 中 [Net] PCIP 为空：请在 [Net] 下写入 PCIP=与 RTU 同一网段的本机地址";
}

std::string DeviceHolder(const std::string& path)
{
    // An empty path has no device to look for.
    if (path.empty())
        return {};
    std::vector<char> resolved(PATH_MAX + 1);
    // Descriptor links in /proc name the resolved file, so a symlinked name is matched both
    // resolved and as given; when realpath fails, the given path is used for both.
    const std::string real = ::realpath(path.c_str(), resolved.data()) != nullptr ? resolved.data() : path;
    // This process is skipped so that its own descriptor on the port is never reported as another
    // program's.
    const std::string self = std::to_string(::getpid());
    DirStream proc("/proc");
    std::string pid;
    for (int p = 0; p < kMaxProcesses && proc.Next(pid); ++p) {
        if (!AllDigits(pid) || pid == self)
            continue;
        DirStream fds("/proc/" + pid + "/fd");
        std::string fd;
        for (int f = 0; f < kMaxDescriptors && fds.Next(fd); ++f) {
            if (!AllDigits(fd))
                continue;
            const std::string target = ReadLink("/proc/" + pid + "/fd/" + fd);
            if (target == real || target == path) {
                const std::string name = Comm(pid);
                // The first match found is returned: "name (pid N)", or "pid N" when the process
                // name cannot be read.
                return (name.empty() ? "pid " + pid : name + " (pid " + pid + ")");
            }
        }
    }
    return {};
}

/*
 * Finds the station folder and the files under it, reads the current plan from download.ini, and
 * lists the machine's IPv4 addresses. ProgramDir is computed once and cached under a mutex;
 * IsDefaultProgramDir reads the same cached choice, and ResetProgramDirCache makes the next call
 * compute it again. PrepareProgramDir creates the default folder's subfolders and an example
 * download.ini. The plan functions read the ini through CIniFile and turn relative paths written
 * with backslashes into paths under ProgramDir.
 */
#include "config/Config.h"

#include "config/Gbk.h"
#include "config/IniFile.h"
#include "hmsg/Trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

// Process-wide settings with their starting values: the serial port name and the second-address
// switch.
CSharedString SerialPortName{"COM1"};
std::atomic<int> UseSecondMac{1};

namespace {

std::mutex& ProgramDirLock()
{
    static std::mutex lock;
    return lock;
}

// The station folder and whether it is the default one.
struct ProgramDirChoice {
    std::string dir;
    bool isDefault = false;
};

// Empty until first asked for, and again after ResetProgramDirCache; it is touched only under
// ProgramDirLock.
std::optional<ProgramDirChoice>& ProgramDirCache()
{
    static std::optional<ProgramDirChoice> cache;
    return cache;
}

std::string StripTrailingSlashes(std::string dir)
{
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// Expects a non-empty text, which its callers check first. A relative text is joined to the
// working directory, and it stays relative when getcwd fails.
std::string AbsoluteFromWorkingDir(std::string dir)
{
    if (dir[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr)
            dir = std::string(cwd) + "/" + dir;
    }
    return dir;
}

// KELVANE_HOME wins, then HOME/kelvane (the only choice marked default), then the executable's
// folder. Example: KELVANE_HOME "data/" with working directory /srv gives /srv/data; HOME
// "/home/op/" gives /home/op/kelvane. An unreadable /proc/self/exe leaves an empty folder.
ProgramDirChoice ComputeProgramDir()
{
    const char* station = std::getenv("KELVANE_HOME");
    if (station != nullptr && station[0] != '\0')
        return {StripTrailingSlashes(AbsoluteFromWorkingDir(station)), false};
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        const std::string base = StripTrailingSlashes(AbsoluteFromWorkingDir(home));
        return {base + "/kelvane", true};
    }
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    const std::string path(exe, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return {path.substr(0, slash), false};
}

// Length of a text as the station's code page counts it (a Chinese character is two bytes
// in GBK); text GBK cannot hold is counted in its UTF-8 bytes.
std::size_t CodePageLength(const std::string& text)
{
    // Example: two Chinese characters count 4 in GBK, not their 6 UTF-8 bytes.
    const auto gbk = Utf8ToGbk(text);
    return gbk ? gbk->size() : text.size();
}

bool IsDrivePath(const std::string& value)
{
    // A second character of ':' marks a Windows drive path such as C:\bin; such a path is never
    // rewritten.
    return value.size() >= 2 && value[1] == ':';
}

// Backslashes are separators; the result is placed under ProgramDir().
std::string UnderProgramDir(std::string value)
{
    // Example: bin\loader.bin becomes ProgramDir() + "/bin/loader.bin"; \bin\x already starts with
    // '/' after conversion, so it is appended without a doubled slash.
    for (char& c : value)
        if (c == '\\')
            c = '/';
    if (!value.empty() && value[0] == '/')
        return ProgramDir() + value;
    return ProgramDir() + "/" + value;
}

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

} // namespace

namespace {

// Returns a copy, so a reset by another thread cannot change what a caller already holds.
ProgramDirChoice CachedProgramDir()
{
    std::lock_guard guard(ProgramDirLock());
    auto& cache = ProgramDirCache();
    if (!cache)
        cache = ComputeProgramDir();
    return *cache;
}

} // namespace

std::string ProgramDir()
{
    return CachedProgramDir().dir;
}

bool IsDefaultProgramDir()
{
    return CachedProgramDir().isDefault;
}

void ResetProgramDirCache()
{
    std::lock_guard guard(ProgramDirLock());
    ProgramDirCache().reset();
}

std::string IniPath()
{
    return ProgramDir() + "/download.ini";
}

std::string ExampleIniText()
{
    // Comment lines start with ";" and hold no "=": the Windows profile functions and CIniFile
    // both pass over them, wherever they stand.
    static const char* const kLines[] = {
        "; Kelvane 下载站设置文件示例 (第一块真实板卡用)，GBK 编码、CRLF 换行，与 Windows 下载站的相同。",
        "; 以分号开头的行是注释。请按现场情况改下面的值，或在窗口的 工具->选项 中修改。",
        "; 检查: kelvane-cli doctor，或窗口的 帮助->检查设置。",
        ";",
        "; Port: 接板卡调试串口的串口。COM1 即 /dev/ttyS0，USB 转串口线一般是 /dev/ttyUSB0。",
        "[Serial]",
        "Port=/dev/ttyUSB0",
        "; PCIP: 本机接板卡 NET0 的网卡地址。RTUIP: 下载时给板卡的地址。两者须在同一 /24 网段。",
        "[Net]",
        "PCIP=192.168.100.10",
        "RTUIP=192.168.100.128",
        "; select: 当前方案的编号。plan0 到 plan39: 方案名，每个方案一节。",
        "[Common]",
        "select=0",
        "plan0=示例方案",
        "; 镜像路径 bin\\文件名 指站点目录下的 bin 目录，请把工厂的镜像文件复制到那里。",
        "; mac0 和 mac1: 这块板卡的两个 MAC 地址，须以 02:4B:56 开头、未登记在 db.mdb 中，每块板卡不同。",
        "; bootargs: 内核启动参数，MAC 地址部分由程序加在后面。",
        "[示例方案]",
        "loader.bin=bin\\loader.bin",
        "target.img=bin\\target.img",
        "u-boot.bin=bin\\u-boot.bin",
        "flashboot.bin=bin\\flashboot.bin",
        "test.bin=bin\\test.bin",
        "zImage=bin\\zImage",
        "mac0=02:4B:56:00:00:01",
        "mac1=02:4B:56:00:00:02",
        "bootargs=console=ttyS0,115200 mem=64M root=/dev/mtdblock3 rootfstype=jffs2",
        "desc=第一块真实板卡的示例方案",
    };
    // Every line, the last one included, ends in CRLF, as the header line of the example says of
    // the Windows file.
    std::string text;
    for (const char* line : kLines)
        text += std::string(line) + "\r\n";
    return text;
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Writes bytes into a new file path; an existing file is never replaced. "" or the reason.
std::string WriteNewFile(const std::string& path, const std::string& bytes)
{
    // O_EXCL refuses an existing file. EEXIST then returns an empty reason, so an operator's own
    // download.ini counts as success and is left untouched.
    FdCloser file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (file.fd < 0)
        return errno == EEXIST ? std::string() : std::strerror(errno);
    std::size_t done = 0;
    // write may take fewer bytes than asked for; the loop resumes at done, retries on EINTR, and
    // treats a zero-byte write as EIO.
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // On failure the partial file is removed, so a later call can create it afresh.
        if (n <= 0) {
            const std::string reason = std::strerror(n < 0 ? errno : EIO);
            ::unlink(path.c_str());
            return reason;
        }
        done += static_cast<std::size_t>(n);
    }
    return std::string();
}

} // namespace

std::string PrepareProgramDir()
{
    // A folder named by KELVANE_HOME or taken from the executable is left as it is; only the HOME
    // default is created.
    if (!IsDefaultProgramDir())
        return std::string();
    const std::string dir = ProgramDir();
    const auto failed = [&](const std::string& path, const std::string& reason) {
        return "无法创建 " + path + " (" + reason + ")，请检查该处的权限，或用 KELVANE_HOME 指定站点目录";
    };
    const std::string applets = std::string("/") + kStationAppletFolder;
    // The empty entry creates the folder itself. create_directories accepts a folder that already
    // exists, and is_directory catches a path that exists but is not a folder.
    for (const std::string& sub : {std::string(), std::string("/bin"), std::string("/records"), applets}) {
        std::error_code ec;
        std::filesystem::create_directories(dir + sub, ec);
        if (ec)
            return failed(dir + sub, ec.message());
        if (!std::filesystem::is_directory(dir + sub, ec))
            return failed(dir + sub, std::strerror(ENOTDIR));
    }
    // The example is written in GBK, the encoding its first line names.
    const auto gbk = Utf8ToGbk(ExampleIniText());
    assert(gbk);
    const std::string reason = WriteNewFile(IniPath(), gbk.value_or(std::string()));
    if (!reason.empty())
        return failed(IniPath(), reason);
    return std::string();
}

namespace {

// select defaults to 0, and the plan name is read from plan<select>: select=3 reads plan3. The
// name is empty when that key is missing.
CurrentPlan CurrentPlanIn(const CIniValues& values)
{
    CurrentPlan plan;
    plan.select = values.GetInt("Common", "select", 0);
    plan.name = values.GetString("Common", "plan" + std::to_string(plan.select), "");
    return plan;
}

} // namespace

CurrentPlan ReadCurrentPlan()
{
    return CurrentPlanIn(CIniFile(IniPath()).ReadAll());
}

std::string CurrentPlanValue(const std::string& key)
{
    // One read of the file serves both the plan lookup and the value, so the two cannot come from
    // different contents of the file.
    const CIniValues values = CIniFile(IniPath()).ReadAll();
    const CurrentPlan plan = CurrentPlanIn(values);
    // A free slot has no section: every value of it is empty.
    if (plan.name.empty())
        return std::string();
    return values.GetString(plan.name, key, "");
}

std::string ResolveProgramPath(const std::string& value)
{
    // Values of at most two code-page bytes (empty, one Chinese character, or C:) and drive paths
    // are returned unchanged. Past this check the value is not empty, so value[0] exists.
    if (CodePageLength(value) <= 2 || IsDrivePath(value))
        return value;
    if (value[0] == '/')
        return value; // a POSIX absolute path
    return UnderProgramDir(value);
}

std::string ResolvePlanPath(const std::string& key)
{
    return ResolvePlanEntry(key, CurrentPlanValue(key));
}

std::string ResolvePlanEntry(const std::string& key, std::string value)
{
    assert(!key.empty());
    // MAC addresses are values, not paths, and pass through untouched.
    if (key == "mac0" || key == "mac1")
        return value;
    // An empty entry falls back to bin/<key>: zImage gives ProgramDir() + "/bin/zImage".
    if (value.empty())
        value = "\\bin\\" + key;
    if (IsDrivePath(value) || value[0] == '/')
        return value;
    return UnderProgramDir(value);
}

// stat follows links. A missing file, anything that is not a regular file, or a size over
// INT32_MAX gives 0.
std::int32_t PlanFileSize(const std::string& key)
{
    const std::string path = ResolvePlanPath(key);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    // A size that a 32-bit count cannot hold is no usable copy length either.
    if (st.st_size < 0 || st.st_size > INT32_MAX)
        return 0;
    return static_cast<std::int32_t>(st.st_size);
}

int CollectLocalIPv4(const ifaddrs* list, std::vector<std::string>& out)
{
    out.clear();
    for (const ifaddrs* ifa = list; ifa != nullptr && out.size() < 10; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        sockaddr_in sin {};
        // The address is copied into a local sockaddr_in rather than cast, so reading it makes no
        // demand on the list's alignment.
        std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr)
            continue;
        if (std::string(text) == "127.0.0.1")
            continue;
        out.emplace_back(text);
    }
    return static_cast<int>(out.size());
}

int LocalIPv4List(std::vector<std::string>& list)
{
    list.clear();
    ifaddrs* raw = nullptr;
    // On failure the list stays empty, a trace line is written, and 0 is returned.
    if (::getifaddrs(&raw) != 0) {
        Trace("获取本地IP地址错误\r\n");
        return 0;
    }
    // The list is freed with freeifaddrs on every return.
    const std::unique_ptr<ifaddrs, IfaddrsFree> owned(raw);
    return CollectLocalIPv4(owned.get(), list);
}

#include "config/Config.h"

#include "config/Gbk.h"
#include "config/IniFile.h"
#include "hmsg/Trace.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

CSharedString SerialPortName{"COM1"};
std::atomic<int> UseSecondMac{1};

namespace {

std::mutex& ProgramDirLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<std::string>& ProgramDirCache()
{
    static std::optional<std::string> cache;
    return cache;
}

std::string StripTrailingSlashes(std::string dir)
{
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string ComputeProgramDir()
{
    const char* home = std::getenv("KELVANE_HOME");
    if (home != nullptr && home[0] != '\0') {
        std::string dir = home;
        if (dir[0] != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) != nullptr)
                dir = std::string(cwd) + "/" + dir;
        }
        return StripTrailingSlashes(dir);
    }
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return std::string();
    const std::string path(exe, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash);
}

// Length of a text as the station's code page counts it (a Chinese character is two bytes
// in GBK); text GBK cannot hold is counted in its UTF-8 bytes.
std::size_t CodePageLength(const std::string& text)
{
    const auto gbk = Utf8ToGbk(text);
    return gbk ? gbk->size() : text.size();
}

bool IsDrivePath(const std::string& value)
{
    return value.size() >= 2 && value[1] == ':';
}

// Backslashes are separators; the result is placed under ProgramDir().
std::string UnderProgramDir(std::string value)
{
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

std::string ProgramDir()
{
    std::lock_guard guard(ProgramDirLock());
    auto& cache = ProgramDirCache();
    if (!cache)
        cache = ComputeProgramDir();
    return *cache;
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

namespace {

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
    const CIniValues values = CIniFile(IniPath()).ReadAll();
    const CurrentPlan plan = CurrentPlanIn(values);
    // A free slot has no section: every value of it is empty.
    if (plan.name.empty())
        return std::string();
    return values.GetString(plan.name, key, "");
}

std::string ResolveProgramPath(const std::string& value)
{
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
    if (key == "mac0" || key == "mac1")
        return value;
    if (value.empty())
        value = "\\bin\\" + key;
    if (IsDrivePath(value) || value[0] == '/')
        return value;
    return UnderProgramDir(value);
}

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
    if (::getifaddrs(&raw) != 0) {
        Trace("获取本地IP地址错误\r\n");
        return 0;
    }
    const std::unique_ptr<ifaddrs, IfaddrsFree> owned(raw);
    return CollectLocalIPv4(owned.get(), list);
}

// Station-wide configuration helpers: the program directory, download.ini, the current
// plan, the path rule for plan entries and served files, and the process-wide values.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The station folder without a trailing "/", computed once: KELVANE_HOME when set (a
// relative value is taken from the working directory), else $HOME/kelvane, else (no HOME)
// the directory of the running executable.
std::string ProgramDir();
// True when ProgramDir() is the default $HOME/kelvane (KELVANE_HOME not set, HOME set).
bool IsDefaultProgramDir();
// The folder, below the station folder, that holds the boot ROM's applet files.
inline constexpr const char* kStationAppletFolder = "tcl_lib/at91sam9x25-ek";
// First start: when the station folder is the default one, creates it with bin/, the applet
// folder, records/ and an example download.ini (GBK, CRLF) for a real board. What exists
// already is left as it is; a folder named by KELVANE_HOME is never touched. Returns an
// empty string, or one line that says what could not be created and what to do.
std::string PrepareProgramDir();
// The example download.ini that PrepareProgramDir writes, as UTF-8 text with CRLF lines.
std::string ExampleIniText();
// Forgets the cached ProgramDir() so that the next call computes it again. For tests.
void ResetProgramDirCache();
// ProgramDir() + "/download.ini".
std::string IniPath();

// The current plan: "select" of [Common] (default 0) and the name under "plan%d".
struct CurrentPlan {
    int select = 0;
    std::string name; // empty when the slot is free
};
CurrentPlan ReadCurrentPlan();
// The current plan's stored value for key (empty when missing).
std::string CurrentPlanValue(const std::string& key);

// Program-directory path rule for a stored value (TFTP file table, update file text):
// backslashes are separators; "\x\y" is relative to ProgramDir(); a drive path ("E:\x")
// and a POSIX absolute path ("/srv/x") stay as they are; any other value of more than
// two bytes in the station's code page (GBK: a Chinese character counts two) is relative to
// ProgramDir(). Shorter values stay.
std::string ResolveProgramPath(const std::string& value);

// Full path of the current plan's entry key; "mac0"/"mac1" come back as stored. An empty
// entry becomes "\bin\<key>". A drive path ("E:\x") and a POSIX absolute path ("/srv/x")
// stay as they are; any other value, whatever its length, is relative to ProgramDir().
std::string ResolvePlanPath(const std::string& key);
// The same rule for a value already read from the plan's section.
std::string ResolvePlanEntry(const std::string& key, std::string value);
// Size of the file ResolvePlanPath(key) names; 0 when it cannot be examined (missing,
// unreadable, not a regular file) or when its size does not fit a 32-bit signed count.
std::int32_t PlanFileSize(const std::string& key);

// The PC's own IPv4 addresses (interfaces up, not loopback), at most 10; returns the count.
// When the interface list cannot be read it traces "获取本地IP地址错误" and returns 0.
int LocalIPv4List(std::vector<std::string>& list);
// The filtering of LocalIPv4List over a given interface list (list order kept).
struct ifaddrs;
int CollectLocalIPv4(const ifaddrs* list, std::vector<std::string>& out);

// A string shared between threads, read and written whole.
class CSharedString {
public:
    explicit CSharedString(std::string initial) : value_(std::move(initial)) {}
    std::string Get() const
    {
        std::lock_guard guard(lock_);
        return value_;
    }
    void Set(std::string value)
    {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    std::string value_;
};

// Name of the serial port that reaches the board's console ("COM1" at process start).
extern CSharedString SerialPortName;
// Second-MAC switch read by the MAC stage.
extern std::atomic<int> UseSecondMac;

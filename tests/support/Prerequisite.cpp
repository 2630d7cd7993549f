/*
 * Helpers that tell tests what the machine offers (a CI run, installed programs, root rights) and
 * build the paths of this build's programs under KELVANE_BINARY_DIR.
 */
#include "Prerequisite.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool UnderCi()
{
    const char* ci = std::getenv("CI");
    // Only the exact value "true" counts.
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

bool Executable(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

bool Installed(const std::string& program)
{
    // Only these four directories are searched, not PATH.
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
        if (Executable(dir + program))
            return true;
    return false;
}

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

std::string KelvaneCliPath()
{
    return std::string(KELVANE_BINARY_DIR) + "/src/cli/kelvane-cli";
}

std::string RtuSimPath()
{
    return std::string(KELVANE_BINARY_DIR) + "/tools/rtu-sim/rtu-sim";
}

std::string MacLookupPath()
{
    return std::string(KELVANE_BINARY_DIR) + "/src/maclookup/kelvane-mac-lookup";
}

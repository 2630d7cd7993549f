/*
 * Creates a unique folder under TMPDIR or /tmp, points KELVANE_HOME at it and resets the
 * program-directory cache so later lookups see it. The destructor restores or unsets the previous
 * KELVANE_HOME, resets the cache again and deletes the folder. Write helpers report failures
 * through ADD_FAILURE rather than aborting, so the test keeps running and is marked failed.
 */
#include "StationDir.h"

#include "config/Config.h"
#include "config/Gbk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace {

std::string TempRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty TMPDIR both give /tmp.
    return (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the bytes, so a failed write shows up in the stream state checked
    // next.
    out.close();
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

} // namespace

StationDir::StationDir()
{
    std::string pattern = TempRoot() + "/kelvane-station-XXXXXX";
    // In C++17 pattern.data() is writable, and mkdtemp fills in the name in place.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
        return;
    }
    path_ = pattern;
    if (const char* home = std::getenv("KELVANE_HOME"))
        previousHome_ = home;
    ::setenv("KELVANE_HOME", path_.c_str(), 1);
    // The reset must follow setenv because the program directory is cached once computed.
    ResetProgramDirCache();
}

StationDir::StationDir(const std::string& iniText) : StationDir()
{
    WriteIni(iniText);
}

StationDir::~StationDir()
{
    if (previousHome_)
        ::setenv("KELVANE_HOME", previousHome_->c_str(), 1);
    else
        ::unsetenv("KELVANE_HOME");
    // Reset after restoring, so the next lookup sees the restored value rather than this folder.
    ResetProgramDirCache();
    if (path_.empty())
        return;
    std::error_code ec;
    // Tests may leave folders without write permission; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Symlinks to directories are skipped, so targets outside the folder keep their
        // permissions.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string StationDir::IniPath() const
{
    return path_ + "/download.ini";
}

void StationDir::WriteIni(const std::string& utf8Text) const
{
    // Utf8ToGbk yields no value when some character has no GBK form; in that case nothing is
    // written.
    const auto gbk = Utf8ToGbk(utf8Text);
    if (!gbk) {
        ADD_FAILURE() << "text not representable in GBK";
        return;
    }
    WriteIniBytes(*gbk);
}

void StationDir::WriteIniBytes(const std::string& bytes) const
{
    WriteBytes(IniPath(), bytes);
}

std::string StationDir::ReadIniBytes() const
{
    std::ifstream in(IniPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string StationDir::WriteFile(const std::string& relative, const std::string& bytes) const
{
    const std::string full = FilePath(relative);
    std::error_code ec;
    // Parent folders are made first; for example, "bin/a.bin" creates bin/. Errors here are
    // ignored and any resulting write failure is reported by WriteBytes.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    WriteBytes(full, bytes);
    return full;
}

std::string StationDir::FilePath(const std::string& relative) const
{
    return path_ + "/" + relative;
}

/*
 * Makes one temporary station folder per process on first use, with a bin subfolder, and points
 * KELVANE_HOME at it. Every helper builds its path from StationHome() plus a relative name, and
 * the folder is removed at program exit.
 */
#include "StationFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct Home {
    std::string path;
    Home()
    {
        // mkdtemp fills in the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/kelvane-dl-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
        std::filesystem::create_directories(path + "/bin");
        ::setenv("KELVANE_HOME", path.c_str(), 1);
    }
    ~Home()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

Home& TheHome()
{
    // Built on the first call and destroyed at program exit, which removes the folder and
    // everything in it.
    static Home home;
    return home;
}

// Before main: the station folder must be in place before the first test asks for it.
const bool kHomeReady = !TheHome().path.empty();

} // namespace

const std::string& StationHome()
{
    (void)kHomeReady;
    return TheHome().path;
}

void WriteStationFile(const std::string& relative, const std::string& text)
{
    std::ofstream out(StationHome() + "/" + relative, std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteSizedFile(const std::string& relative, std::uint64_t size)
{
    const std::string path = StationHome() + "/" + relative;
    { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, size);
}

void RemoveStationFile(const std::string& relative)
{
    std::error_code ignored;
    std::filesystem::remove(StationHome() + "/" + relative, ignored);
}

std::string ReadStationFile(const std::string& relative)
{
    std::ifstream in(StationHome() + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

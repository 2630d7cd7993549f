/*
 * Keeps one temporary station folder for the whole test process. A function-local static Home
 * creates it on first use, and kHomeReady forces that first use before main. Home's constructor
 * makes the folder and its bin/ subfolder and sets KELVANE_HOME. Its destructor removes the folder
 * at process exit. Every file helper resolves its relative path against StationHome() through
 * Full, so callers pass paths below that folder.
 */
#include "ProcessStation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct Home {
    std::string path;
    Home()
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array. When it
        // fails, path falls back to /tmp itself.
        char pattern[] = "/tmp/kelvane-station-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
        std::filesystem::create_directories(path + "/bin");
        ::setenv("KELVANE_HOME", path.c_str(), 1);
    }
    ~Home()
    {
        std::error_code ignored;
        // Removal is skipped in the /tmp fallback, so the shared /tmp folder is never deleted.
        if (path != "/tmp")
            std::filesystem::remove_all(path, ignored);
    }
};

Home& TheHome()
{
    // This is a function-local static: it is built on the first call from any initializer or test
    // and destroyed at process exit.
    static Home home;
    return home;
}

// Before main: the folder must be in place before the first test asks for the program
// directory.
const bool kHomeReady = !TheHome().path.empty();

std::string Full(const std::string& relative)
{
    return StationHome() + "/" + relative;
}

} // namespace

const std::string& StationHome()
{
    (void)kHomeReady;
    return TheHome().path;
}

void WriteStationFile(const std::string& relative, const std::string& text)
{
    std::ofstream out(Full(relative), std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteStationBytes(const std::string& relative, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(Full(relative), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteSizedFile(const std::string& relative, std::uint64_t size)
{
    { std::ofstream out(Full(relative), std::ios::binary | std::ios::trunc); }
    std::error_code ignored;
    std::filesystem::resize_file(Full(relative), size, ignored);
}

void RemoveStationFile(const std::string& relative)
{
    std::error_code ignored;
    std::filesystem::remove(Full(relative), ignored);
}

std::string ReadStationFile(const std::string& relative)
{
    std::ifstream in(Full(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FreshFolder(const std::string& name)
{
    const std::string path = Full(name);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
    return path;
}

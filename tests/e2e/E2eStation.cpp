/*
 * Makes one temporary station folder for the whole test process and points KELVANE_HOME at it,
 * with KELVANE_TFTP_PORT set to 0. It also offers helpers that write files into that folder, make
 * seeded random contents and reset subfolders. The folder is built by a function-local static that
 * kHomeReady's initialiser reaches first, so the variables are set during static initialisation.
 * The static's destructor removes the folder when the process exits.
 */
#include "E2eStation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

struct Home {
    std::string path;
    Home()
    {
        // mkdtemp replaces the trailing XXXXXX in this array in place, so it must be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/kelvane-e2e-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
        std::filesystem::create_directories(path + "/bin");
        ::setenv("KELVANE_HOME", path.c_str(), 1);
        // The station's TFTP server takes any free port; the board is told which.
        ::setenv("KELVANE_TFTP_PORT", "0", 1);
    }
    ~Home()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

Home& TheHome()
{
    static Home home;
    return home;
}

const bool kHomeReady = !TheHome().path.empty();

} // namespace

const std::string& StationHome()
{
    (void)kHomeReady;
    return TheHome().path;
}

void WriteStationFile(const std::string& relative, const std::string& text)
{
    // The file is truncated, so a later write replaces the earlier contents. The parent folder
    // must already exist, and "bin" is made when the home folder is created.
    std::ofstream out(StationHome() + "/" + relative, std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteStationBytes(const std::string& relative, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(StationHome() + "/" + relative, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same seed always gives the same bytes. Each byte is the low 8 bits of one 32-bit generator
// output.
std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Whatever an earlier test left in this folder is deleted first, so the board starts with an empty
// flash and environment.
std::string FreshFolder(const std::string& name)
{
    const std::string path = StationHome() + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
    return path;
}

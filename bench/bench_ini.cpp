// bench_ini: the values one download reads from a large download.ini, read two ways in the
// same run: one CIniFile::ReadAll answering them all, and one CIniFile::GetString each (every
// call reads and parses the whole file again).
//
//   bench_ini [MEGABYTES] [ROUNDS]
//
// The file (15 MB unless told otherwise) is made at run time in a temporary folder: many
// plans in GBK with Chinese names and descriptions, then the settings a download reads at
// its very end, so every look-up passes the whole file.
#include "config/Gbk.h"
#include "config/IniFile.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The keys one download reads: the current plan, the addresses and the plan's entries.
const std::vector<std::pair<std::string, std::string>> kDownloadReads = {
    {"Common", "select"},      {"Common", "plan1"},      {"Net", "PCIP"},
    {"Net", "RTUIP"},          {"Serial", "Port"},       {"实习方案", "loader.bin"},
    {"实习方案", "flashboot.bin"}, {"实习方案", "u-boot.bin"}, {"实习方案", "zImage"},
    {"实习方案", "target.img"},  {"实习方案", "test.bin"},   {"实习方案", "mac0"},
    {"实习方案", "mac1"},        {"实习方案", "bootargs"},   {"实习方案", "desc"},
};

// GBK bytes of a download.ini of about the given size.
std::string MakeFile(std::size_t bytes)
{
    std::string gbk;
    for (int p = 0; gbk.size() < bytes; ++p) {
        const std::string n = std::to_string(p);
        std::string plan = "[旧方案" + n + "]\r\n";
        for (const char* key : {"loader.bin", "flashboot.bin", "u-boot.bin", "zImage",
                                "target.img", "test.bin"})
            plan += std::string(key) + "=E:\\rtu\\旧版本\\" + n + "\\" + key + "\r\n";
        plan += "mac0=00:1A:2B:3C:4D:50\r\nmac1=00:1A:2B:3C:4D:51\r\n";
        plan += "bootargs=console=ttyS0,115200 mem=64M root=/dev/mtdblock3 rootfstype=jffs2\r\n";
        plan += "desc=出厂默认方案，用于批量生产，第" + n + "版\r\n";
        gbk += Utf8ToGbk(plan).value_or(std::string());
    }
    std::string settings =
        "[Serial]\r\nPort=COM1\r\n[Net]\r\nPCIP=192.168.100.10\r\nRTUIP=192.168.100.128\r\n"
        "[Common]\r\nselect=1\r\nplan1=实习方案\r\n[实习方案]\r\n";
    for (const char* key : {"loader.bin", "flashboot.bin", "u-boot.bin", "zImage", "target.img",
                            "test.bin"})
        settings += std::string(key) + "=\\bin\\" + key + "\r\n";
    settings += "mac0=00:1A:2B:3C:4D:60\r\nmac1=00:1A:2B:3C:4D:61\r\nbootargs=console=ttyS0\r\n";
    settings += "desc=实习用\r\n";
    return gbk + Utf8ToGbk(settings).value_or(std::string());
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv)
{
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 15.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    char dirTemplate[] = "/tmp/bench_ini.XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir(dirTemplate);
    const std::string path = (dir / "download.ini").string();
    const std::string content = MakeFile(static_cast<std::size_t>(megabytes * 1024 * 1024));
    std::ofstream(path, std::ios::binary) << content;
    const CIniFile ini(path);

    std::printf("download.ini: %.1f MB, %zu values read by a download, %d rounds\n",
                static_cast<double>(content.size()) / (1024 * 1024), kDownloadReads.size(), rounds);
    double bestAll = 1e9;
    double bestSingle = 1e9;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        const CIniValues values = ini.ReadAll();
        std::vector<std::string> fromAll;
        for (const auto& [section, key] : kDownloadReads)
            fromAll.push_back(values.GetString(section, key, "<missing>"));
        bestAll = std::min(bestAll, Seconds(start));

        start = std::chrono::steady_clock::now();
        std::vector<std::string> single;
        for (const auto& [section, key] : kDownloadReads)
            single.push_back(ini.GetString(section, key, "<missing>"));
        bestSingle = std::min(bestSingle, Seconds(start));
        same = same && fromAll == single &&
               std::find(single.begin(), single.end(), "<missing>") == single.end();
    }
    std::printf("one ReadAll, then every value:  %8.3f s\n", bestAll);
    std::printf("one GetString per value:        %8.3f s  (%.3f s a value)\n", bestSingle,
                bestSingle / static_cast<double>(kDownloadReads.size()));
    std::printf("values found and equal: %s\n", same ? "yes" : "NO");
    std::filesystem::remove_all(dir);
    return same ? 0 : 1;
}

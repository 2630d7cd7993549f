// bench_records: "which board got this MAC?" over a year of records, side by side with
// `grep -c` on the same files in the same run.
//
//   bench_records [ROUNDS] [ROWS]
//
// Writes ROWS rows (default 100,000: a year of a busy line) spread over twelve monthly files
// in a temporary station folder, each row with two MAC addresses and four images with their
// SHA-256, the address looked for in three rows (one of them spelled in lower case with
// short octets, which only a comparison by value finds). Then, ROUNDS times (default 5):
//   kelvane-cli records --mac ADDR     a process of its own, as an operator runs it
//   CRecordBook::Read in this process  the reading alone, without the process start
//   grep -c -i ADDR FILES              the peer: a text search that cannot compare by value
//   FindReusedMacs                     the look-up before a download starts (both addresses)
// and prints the median and the slowest time of each.
#include "records/RecordBook.h"
#include "records/ReusedMacs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* const kAddress = "02:4B:56:AB:00:07";
const char* const kAddressOtherSpelling = "02:4b:56:ab:0:7";

std::string MacText(unsigned n)
{
    char text[32];
    std::snprintf(text, sizeof text, "02:4B:56:%02X:%02X:%02X", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
    return text;
}

std::string Digest(unsigned n)
{
    char text[80];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x%08x%08x%08x%08x", n, n * 3, n * 5, n * 7, n * 11, n * 13,
                  n * 17, n * 19);
    return text;
}

// Twelve monthly files of rows; the address looked for goes into rows `hits`.
void WriteYear(const std::string& folder, unsigned rows)
{
    std::filesystem::create_directories(folder);
    const unsigned hits[] = {rows / 7, rows / 2, rows - 3};
    const unsigned perMonth = (rows + 11) / 12;
    unsigned n = 0;
    for (int month = 1; month <= 12 && n < rows; ++month) {
        char name[32];
        std::snprintf(name, sizeof name, "/2026-%02d.csv", month);
        std::ofstream out(folder + name, std::ios::binary);
        out << "\xEF\xBB\xBF" << CJobRecord::HeaderLine() << "\r\n";
        for (unsigned i = 0; i < perMonth && n < rows; ++i, ++n) {
            CJobRecord row;
            char start[32];
            std::snprintf(start, sizeof start, "2026-%02d-%02u %02u:%02u:%02u", month, 1 + i % 28, 8 + i % 10,
                          i % 60, (i * 7) % 60);
            row.start = start;
            row.end = start;
            row.host = "line-3";
            row.kind = CJobRecord::kDownload;
            row.plan = i % 5 == 0 ? "RTU-B, 双网口" : "RTU-A";
            row.items = "BootLoader,Linux-Kernel,FileSystem,Bootargs";
            row.serialPort = "/dev/ttyUSB0";
            row.rtuAddress = "192.168.100.128";
            row.mac0 = MacText(2 * n);
            row.mac1 = MacText(2 * n + 1);
            if (std::find(std::begin(hits), std::end(hits), n) != std::end(hits))
                row.mac0 = n == hits[1] ? kAddressOtherSpelling : kAddress;
            row.bootargs = "console=ttyS0,115200 root=/dev/mtdblock3 rootfstype=jffs2 ethaddr0=" + row.mac0 +
                           " ethaddr1=" + row.mac1;
            row.images = {{"flashboot.bin", 20480, Digest(n)},
                          {"u-boot.bin", 307200, Digest(n + 1)},
                          {"zImage", 2300000, Digest(n + 2)},
                          {"target.img", 11000000, Digest(n + 3)}};
            row.result = i % 50 == 0 ? CJobRecord::kFailed : CJobRecord::kSucceeded;
            row.failingLine = i % 50 == 0 ? "下载 zImage 失败!" : "";
            row.seconds = 61.5;
            out << row.ToCsvLine();
        }
    }
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs argv with stdout to /dev/null; its wall time, or a negative value when it failed to run.
double TimeChild(const std::vector<std::string>& argv, const std::string& home, int& exitCode)
{
    std::fflush(stdout); // nothing buffered goes out twice
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::setenv("KELVANE_HOME", home.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Since(start);
}

struct Times {
    std::vector<double> seconds;
    void Add(double s) { seconds.push_back(s); }
    double Median()
    {
        std::sort(seconds.begin(), seconds.end());
        return seconds.empty() ? 0 : seconds[seconds.size() / 2];
    }
    double Slowest() { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

std::string CliPath()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "src" / "cli" / "kelvane-cli").string();
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const unsigned rows = argc > 2 ? static_cast<unsigned>(std::max(100, std::atoi(argv[2]))) : 100000;
    const std::string cli = CliPath();
    if (!std::filesystem::exists(cli)) {
        std::fprintf(stderr, "bench_records: %s is not built\n", cli.c_str());
        return 1;
    }
    char templ[] = "/tmp/kelvane-bench-records-XXXXXX";
    if (::mkdtemp(templ) == nullptr)
        return 1;
    const std::string home = templ;
    const std::string folder = home + "/records";
    WriteYear(folder, rows);
    std::uintmax_t bytes = 0;
    std::vector<std::string> grep = {"grep", "-c", "-i", kAddress};
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        bytes += entry.file_size();
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    grep.insert(grep.end(), files.begin(), files.end());
    std::printf("records: %u rows in %zu files, %.1f MB\n", rows, files.size(), static_cast<double>(bytes) / 1e6);

    Times cliTimes, readTimes, grepTimes, reusedTimes;
    PlanSnapshot plan;
    plan.mac0 = kAddress;
    plan.mac1 = "02:4B:56:FF:FF:FE"; // never sent
    std::size_t reused = 0;
    std::size_t found = 0;
    int cliExit = -1, grepExit = -1;
    for (int r = 0; r < rounds; ++r) {
        cliTimes.Add(TimeChild({cli, "records", "--mac", kAddress}, home, cliExit));
        const auto start = std::chrono::steady_clock::now();
        RecordFilter filter;
        ParseMacText(kAddress, MacColons::Collapsed, filter.mac.emplace());
        found = CRecordBook(folder).Read(filter).size();
        readTimes.Add(Since(start));
        grepTimes.Add(TimeChild(grep, home, grepExit));
        const auto lookUp = std::chrono::steady_clock::now();
        reused = FindReusedMacs(plan, true, CRecordBook(folder)).size();
        reusedTimes.Add(Since(lookUp));
    }
    std::printf("%-40s %10s %10s\n", "", "median s", "slowest s");
    std::printf("%-40s %10.3f %10.3f  (exit %d)\n", "kelvane-cli records --mac", cliTimes.Median(), cliTimes.Slowest(),
                cliExit);
    std::printf("%-40s %10.3f %10.3f  (%zu rows found, 3 expected)\n", "CRecordBook::Read, in process",
                readTimes.Median(), readTimes.Slowest(), found);
    std::printf("%-40s %10.3f %10.3f  (finds 2 of the 3: text only)\n", "grep -c -i (peer)", grepTimes.Median(),
                grepTimes.Slowest());
    std::printf("%-40s %10.3f %10.3f  (%zu reused, 1 expected)\n", "FindReusedMacs, before a download",
                reusedTimes.Median(), reusedTimes.Slowest(), reused);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return found == 3 ? 0 : 1;
}

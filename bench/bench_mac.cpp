// bench_mac: the register's availability check on a large register file, side by side with
// `mdb-export FILE t_macaddr | grep -c ADDRESS` in the same run.
//
//   bench_mac FIXTURE_DIR [ROUNDS]
//
// FIXTURE_DIR holds db-large.mdb (the address in its very last row, so both sides read the
// whole table) and db.mdb (seven rows). Every measurement runs in a child process of its own,
// so both sides pay for a process start and their peak memory (maximum resident set) can be
// compared; the check is also run on db.mdb to show that its peak does not grow with rows.
//
// IsMacUsed reads the file in a look-up process of its own (kelvane-mac-lookup). What that
// process costs is shown by running the same reader (ScanRegisterFile) in the measured process
// itself, on both files. The peak of a check is the larger of the station's and its look-up
// process's.
#include "Database/MacRegister.h"
#include "Database/RegisterFile.h"
#include "config/Config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kAddress = "02:4B:56:12:34:56";

class CSilentNotifier : public INotifier {
public:
    void MessageBox(const std::string&) override {}
};

struct Sample {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

// Runs body in a child process; wall time, exit status and the child's peak memory.
template <typename Body>
Sample InChild(Body body)
{
    Sample sample;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return sample;
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return sample;
    sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.peakKiB = usage.ru_maxrss;
    sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return sample;
}

// The register's check with the program directory pointing at folder.
Sample Check(const std::string& folder)
{
    return InChild([&] {
        ::setenv("KELVANE_HOME", folder.c_str(), 1);
        CSilentNotifier notifier;
        CMacRegister reg(notifier);
        return reg.IsMacUsed(kAddress) ? 0 : 1;
    });
}

// The same reader run in the measured process itself, without a look-up process.
Sample InProcess(const std::string& folder)
{
    return InChild([&] {
        const MacOctets address = {0x02, 0x4B, 0x56, 0x12, 0x34, 0x56};
        return ScanRegisterFile(CMacRegister::ConnectionString(folder), address) == RegisterScan::Used ? 0 : 1;
    });
}

Sample Pipeline(const std::string& file)
{
    const std::string command = "mdb-export '" + file + "' t_macaddr | grep -c '" + kAddress + "' >/dev/null";
    return InChild([&] {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A station folder whose db.mdb is a link to file.
std::string StationFolder(const std::string& file)
{
    std::string folder = "/tmp/kelvane-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr)
        return {};
    if (::symlink(file.c_str(), (folder + "/db.mdb").c_str()) != 0)
        return {};
    return folder;
}

void RemoveStationFolder(const std::string& folder)
{
    if (folder.empty())
        return;
    ::unlink((folder + "/db.mdb").c_str());
    ::rmdir(folder.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_mac FIXTURE_DIR [ROUNDS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::string large = dir + "/db-large.mdb";
    const std::string small = dir + "/db.mdb";
    struct stat info {};
    if (::stat(large.c_str(), &info) != 0 || ::stat(small.c_str(), &info) != 0) {
        std::fprintf(stderr, "bench_mac: db-large.mdb or db.mdb missing in %s\n", dir.c_str());
        return 2;
    }
    const std::string largeFolder = StationFolder(large);
    const std::string smallFolder = StationFolder(small);
    if (largeFolder.empty() || smallFolder.empty()) {
        std::fprintf(stderr, "bench_mac: cannot make a station folder in /tmp\n");
        return 2;
    }

    std::vector<double> ours, theirs, oursSmall, direct, directSmall;
    long oursPeak = 0, theirsPeak = 0, smallPeak = 0, directPeak = 0;
    bool agreed = true;
    Check(largeFolder); // warm the page cache for both sides
    Pipeline(large);
    for (int i = 0; i < rounds; ++i) {
        // Alternate which side goes first so that neither always finds the cache warmer.
        Sample a, b;
        if (i % 2 == 0) {
            a = Check(largeFolder);
            b = Pipeline(large);
        } else {
            b = Pipeline(large);
            a = Check(largeFolder);
        }
        const Sample s = Check(smallFolder);
        const Sample d = InProcess(largeFolder);
        const Sample ds = InProcess(smallFolder);
        agreed = agreed && a.status == 0 && b.status == 0 && s.status == 0 && d.status == 0 && ds.status == 0;
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds);
        oursSmall.push_back(s.seconds);
        direct.push_back(d.seconds);
        directSmall.push_back(ds.seconds);
        oursPeak = std::max(oursPeak, a.peakKiB);
        theirsPeak = std::max(theirsPeak, b.peakKiB);
        smallPeak = std::max(smallPeak, s.peakKiB);
        directPeak = std::max(directPeak, d.peakKiB);
    }
    RemoveStationFolder(largeFolder);
    RemoveStationFolder(smallFolder);

    const double oursMedian = Median(ours);
    const double theirsMedian = Median(theirs);
    std::printf("address %s, last of 200000 rows, %d rounds (median wall time, one process each)\n", kAddress,
                rounds);
    std::printf("  IsMacUsed on db-large.mdb              %8.1f ms   peak %6ld KiB\n", oursMedian * 1e3, oursPeak);
    std::printf("  mdb-export | grep -c on db-large.mdb   %8.1f ms   peak %6ld KiB\n", theirsMedian * 1e3,
                theirsPeak);
    std::printf("  IsMacUsed on db.mdb (7 rows)           %8.1f ms   peak %6ld KiB\n", Median(oursSmall) * 1e3,
                smallPeak);
    std::printf("  reader without look-up process, db-large.mdb %8.1f ms   peak %6ld KiB\n", Median(direct) * 1e3,
                directPeak);
    std::printf("  reader without look-up process, db.mdb       %8.1f ms\n", Median(directSmall) * 1e3);
    std::printf("ratio (IsMacUsed / pipeline): %.2f\n", theirsMedian > 0 ? oursMedian / theirsMedian : 0.0);
    std::printf("peak growth from 7 to 200000 rows: %ld KiB\n", oursPeak - smallPeak);
    std::printf("cost of the look-up process: %.1f ms on db.mdb, %.1f ms on db-large.mdb\n",
                (Median(oursSmall) - Median(directSmall)) * 1e3, (oursMedian - Median(direct)) * 1e3);
    if (!agreed) {
        std::printf("FAILED: a side did not find the address\n");
        return 1;
    }
    return 0;
}

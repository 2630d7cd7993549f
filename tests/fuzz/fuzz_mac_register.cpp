// Fuzz target: the register's file reader, as the look-up program runs it (CAdoDatabase's
// open and the scan of t_macaddr, ScanRegisterFile), on any bytes as db.mdb. The reader's own
// code is compiled into the target, so AddressSanitizer checks it; libmdb is Debian's
// library, not instrumented: its crashes show as deadly signals. The station survives them
// because it runs this code in a process of its own (fuzz_mac_lookup checks that); run this
// target with -fork=N -ignore_crashes=1 to count them.
//
// Since libmdb gives no coverage, the mutator aims where the library trusts the file most:
// most mutations change a few bytes of one table definition page (type 2: column, index and
// page-usage map layout), a data page (type 1: the catalogue's and the table's rows) or the
// header page, keeping the file's size and page structure; the rest are libFuzzer's own.
#include "Database/RegisterFile.h"
#include "hmsg/Trace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// The file the reader opens: in memory, rewritten for every input.
int MemoryFile()
{
    static const int fd = ::memfd_create("db.mdb", MFD_CLOEXEC);
    return fd;
}

const MacOctets kAddress = {0x02, 0x4B, 0x56, 0x12, 0x34, 0x56};

constexpr std::size_t kPage = 4096;

} // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    std::minstd_rand random(seed);
    if (size < kPage || random() % 8 == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::vector<std::size_t> tables, rows;
    for (std::size_t page = 0; page + kPage <= size; page += kPage) {
        if (data[page] == 2)
            tables.push_back(page);
        else if (data[page] == 1)
            rows.push_back(page);
    }
    const unsigned pick = random() % 8;
    std::size_t page = 0; // the header page
    if (pick < 4 && !tables.empty())
        page = tables[random() % tables.size()];
    else if (pick < 7 && !rows.empty())
        page = rows[random() % rows.size()];
    // A window of 1 to 64 bytes within the page, mutated in place; half of them in the
    // page's first 256 bytes, where its header and row offsets are.
    const std::size_t length = 1 + random() % 64;
    const std::size_t offset = page + random() % ((random() % 2 == 0 ? 256 : kPage) - length);
    LLVMFuzzerMutate(data + offset, length, length);
    return size;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SetTraceHook([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = MemoryFile();
    if (fd < 0)
        std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        std::abort();
    const std::string connection = "Data Source=/proc/self/fd/" + std::to_string(fd);
    bool opened = false;
    const RegisterScan result = ScanRegisterFile(connection, kAddress, [&opened] { opened = true; });
    // Only a file that opened can be read, and only one that did not can fail to open.
    if (opened == (result == RegisterScan::OpenFailed))
        std::abort();
    return 0;
}

// The loader job over a debug UART paced as a real 115200-baud line (10 bits a byte both ways,
// rtu-sim's paced boot ROM), against the wire's lower bound: the bytes the job must send to
// the board (commands, XMODEM-CRC frames of the three applets and of the boot header with
// loader.bin, EOTs), at 115200 baud. A second bound adds the board's answers (the ACKs, the
// word reads, the applets' trace lines and 0x06), which on this half-duplex exchange cannot
// overlap the station's bytes. The applets are the simulator's stand-ins, sized like the
// factory's (4, 8 and 32 KiB); loader.bin is 64 KiB unless told otherwise.
//
//   bench_loader [--runs N] [--size BYTES] [--unpaced]
#include "BoardRam.h"
#include "BootRom.h"
#include "FlashFile.h"
#include "RomLink.h"
#include "UniqueFd.h"
#include "config/Config.h"
#include "hmsg/SinkEvents.h"
#include "station/Station.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kAppletSizes[] = {4096, 8192, 32768};

// Keeps only the job's log text, which is printed if a run fails. It drops status, progress and
// message requests, so standard output stays a table.
class CQuietEvents : public ISinkEvents {
public:
    void LogAppended(const std::string& text, bool) override { log += text; }
    void StatusText(const std::string&) override {}
    void Progress(int) override {}
    void BusyChanged(bool) override {}
    void JobEnded(int) override {}
    void MessageBoxRequest(const std::string&) override {}
    std::string log;
};

// A blank board in its boot ROM on a pseudo-terminal of its own.
class PacedBoard {
public:
    // rom_ is built from nand_ and ram_, so those two members must stay declared before it. The
    // constructor opens a pseudo-terminal master in raw mode and starts the ROM's serve loop on a
    // thread of its own. The station then opens the slave by its name.
    PacedBoard(const std::filesystem::path& dir, bool paced)
        : nand_(dir / "nand.bin", 128ULL << 20), rom_(nand_, ram_, 128ULL << 20)
    {
        std::filesystem::create_directories(dir);
        std::string error;
        nand_.Open(false, &error);
        master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        char name[128] = {};
        termios t{};
        // If any step of opening the pseudo-terminal fails, the process ends with status 2, the
        // code main also uses for bad arguments. In raw mode, the binary bytes of the XMODEM
        // frames pass through unchanged.
        if (!master_.Valid() || ::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0 ||
            ::ptsname_r(master_.Get(), name, sizeof name) != 0 || ::tcgetattr(master_.Get(), &t) != 0) {
            std::fprintf(stderr, "bench_loader: no pseudo-terminal\n");
            std::exit(2);
        }
        ::cfmakeraw(&t);
        ::tcsetattr(master_.Get(), TCSANOW, &t);
        // This slave path is what main hands to the station as its serial port.
        slave_ = name;
        // The destructor writes to this eventfd and then joins the thread, so it is the link's
        // only signal for Serve to return.
        wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        link_ = std::make_unique<rtusim::RomLink>(master_.Get(), wake_.Get(), paced);
        rtusim::BootRomOptions options;
        options.paced = paced;
        rom_.PowerOn(options);
        // The thread uses this object's members, so the destructor must join it before they are
        // destroyed.
        thread_ = std::thread([this] { rom_.Serve(*link_); });
    }
    ~PacedBoard()
    {
        // An eventfd write takes an 8-byte counter value.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
        thread_.join();
    }
    const std::string& Port() const { return slave_; }
    // Counts the bytes the board received, that is, what the station sent. main builds the lower
    // bound from this count.
    std::uint64_t BytesIn() const { return link_->Received(); }
    std::uint64_t BytesOut() const { return link_->Sent(); }
    std::vector<std::uint8_t> ReadNand(std::size_t n) const
    {
        std::vector<std::uint8_t> out(n);
        nand_.Read(0, out);
        return out;
    }

private:
    rtusim::FlashFile nand_;
    rtusim::BoardRam ram_;
    rtusim::BootRom rom_;
    rtusim::UniqueFd master_;
    rtusim::UniqueFd wake_;
    std::string slave_;
    std::unique_ptr<rtusim::RomLink> link_;
    std::thread thread_;
};

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    std::size_t size = 64 * 1024;
    bool paced = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag with no value after it falls through to the usage message. A --runs value that is
        // not a number reads as 0, so no run is made and only the header line prints.
        if (arg == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (arg == "--size" && i + 1 < argc)
            size = static_cast<std::size_t>(std::atol(argv[++i]));
        else if (arg == "--unpaced")
            paced = false;
        else {
            std::fprintf(stderr, "用法: bench_loader [--runs N] [--size BYTES] [--unpaced]\n");
            return 2;
        }
    }

    char pattern[] = "/tmp/kelvane-bench-loader-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr)
        return 2;
    const std::filesystem::path home = made;
    ::setenv("KELVANE_HOME", made, 1);
    std::filesystem::create_directories(home / "bin");
    std::string error;
    rtusim::WriteStandInApplets(home, 0, &error);
    std::size_t applets = 0;
    const char* const files[] = {"applet-lowlevelinit-sam9x25.bin", "applet-extram-sam9x25.bin",
                                 "applet-nandflash-sam9x25.bin"};
    for (int i = 0; i < 3; ++i) {
        const auto path = home / "tcl_lib" / "at91sam9x25-ek" / files[i];
        std::filesystem::resize_file(path, kAppletSizes[i]);
        applets += kAppletSizes[i];
    }
    std::vector<std::uint8_t> loader(size);
    // The fixed seed makes every bench run write the same loader.bin.
    std::mt19937 random(42);
    for (auto& b : loader)
        b = static_cast<std::uint8_t>(random());
    {
        std::ofstream out(home / "bin" / "loader.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(loader.data()), static_cast<std::streamsize>(loader.size()));
        // Selects plan 0, named "bench", whose only item is loader.bin, given by a backslash path
        // under KELVANE_HOME.
        std::ofstream ini(home / "download.ini", std::ios::binary);
        ini << "[Common]\r\nselect=0\r\nplan0=bench\r\n[bench]\r\nloader.bin=\\bin\\loader.bin\r\n";
    }

    // A byte costs 10 bits at 115200 baud, about 86.8 µs. For example, 65536 bytes take about 5.69
    // s.
    const double byteTime = 10.0 / 115200.0;
    std::printf("loader job, %s UART: applets %zu bytes, boot header + loader.bin %zu bytes\n",
                paced ? "115200-baud" : "unpaced", applets, size + 208);
    std::printf("%-5s %10s %10s %10s %12s %12s %8s %8s\n", "run", "job s", "to board", "to station",
                "bound s", "bound+ans s", "job/bnd", "job/b+a");
    double worst = 0;
    for (int run = 1; run <= runs; ++run) {
        // Each run starts a new board on a blank NAND file.
        std::filesystem::remove_all(home / "board");
        PacedBoard board(home / "board", paced);
        SerialPortName.Set(board.Port());
        CQuietEvents events;
        double elapsed = 0;
        int result = -1;
        {
            CStation station;
            station.Sink().Listen(&events);
            const auto start = Clock::now();
            // elapsed is set only if the job starts and ends in time. Otherwise the result check
            // below fails the run.
            if (station.StartLoader() == 1 && station.Engine().WaitLoaderEnd(600000))
                elapsed = Seconds(Clock::now() - start);
            result = station.Engine().LastJobResult();
            station.Sink().Listen(nullptr);
        }
        // The NAND holds the 208-byte boot header first, then loader.bin. That is why main prints
        // size + 208 and compares from offset 208.
        const std::vector<std::uint8_t> nand = board.ReadNand(208 + size);
        const bool written = result == 1 && std::equal(loader.begin(), loader.end(), nand.begin() + 208);
        if (!written) {
            std::fprintf(stderr, "bench_loader: the job failed:\n%s", events.log.c_str());
            return 1;
        }
        const double bound = static_cast<double>(board.BytesIn()) * byteTime;
        // The board's answers are added because, on this half-duplex exchange, they cannot overlap
        // the station's bytes.
        const double both = static_cast<double>(board.BytesIn() + board.BytesOut()) * byteTime;
        // Only the ratio against the send-only bound counts toward the worst figure.
        worst = std::max(worst, elapsed / bound);
        std::printf("%-5d %10.3f %10llu %10llu %12.3f %12.3f %8.3f %8.3f\n", run, elapsed,
                    static_cast<unsigned long long>(board.BytesIn()),
                    static_cast<unsigned long long>(board.BytesOut()), bound, both, elapsed / bound,
                    elapsed / both);
    }
    // Unpaced bytes take no line time, so the goal applies only to paced runs.
    if (paced)
        std::printf("worst job / bound: %.3f (goal: at most 1.15)\n", worst);
    // With this error_code overload, a failed cleanup does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}

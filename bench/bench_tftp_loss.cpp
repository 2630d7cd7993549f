// Whole downloads on a lossy network. The station (CStation, its own pacing and TFTP server)
// downloads into the simulated board on a pseudo-terminal; the board's TFTP client reaches
// the station's server through a UDP relay on loopback that drops a share of the datagrams
// in each direction (seeded, so a run can be repeated). Each loss rate runs against the
// loss-free run of the same images: every download must succeed; the table shows how much
// longer the lost packets made it.
//
// The board's TFTP time-out is U-Boot's "tftptimeout" (5000 ms unless the board's
// environment says otherwise); --board-timeout sets it for the run (default 1000 ms, so a
// run takes minutes, not a quarter of an hour).
//
//   bench_tftp_loss [--runs N] [--board-timeout MS] [--seed S]
#include "config/Config.h"
#include "config/IniFile.h"
#include "station/Station.h"
#include "tftp/TftpServer.h"

#include "RtuSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class CSocket {
public:
    CSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_in a = Loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    ~CSocket() { ::close(fd_); }
    int Fd() const { return fd_; }
    unsigned short Port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    static sockaddr_in Loopback(unsigned short port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

private:
    int fd_;
};

// A UDP relay between TFTP clients and one server, on loopback, that drops datagrams.
// Clients send to Port(); each client gets an upstream socket towards the server's port, and
// each transfer port of the server a downstream socket towards the client, so both ends see
// the transfer identifiers TFTP expects.
class CLossyRelay {
public:
    CLossyRelay(unsigned short serverPort, double loss, unsigned seed)
        : serverPort_(serverPort), loss_(loss), random_(seed)
    {
        thread_ = std::thread([this] { Run(); });
    }
    CLossyRelay(const CLossyRelay&) = delete;
    CLossyRelay& operator=(const CLossyRelay&) = delete;
    ~CLossyRelay()
    {
        stop_.store(true);
        thread_.join();
    }
    unsigned short Port() const { return listen_.Port(); }
    long long Forwarded() const { return forwarded_.load(); }
    long long Dropped() const { return dropped_.load(); }

private:
    struct Down {
        std::unique_ptr<CSocket> sock;
        unsigned short serverPort;
    };
    struct Flow {
        sockaddr_in client{};
        std::unique_ptr<CSocket> up;
        std::vector<Down> downs;
    };

    void Forward(int fd, const char* data, std::size_t size, const sockaddr_in& to)
    {
        if (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) {
            dropped_.fetch_add(1);
            return;
        }
        forwarded_.fetch_add(1);
        ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void Run()
    {
        std::vector<char> buffer(65536);
        while (!stop_.load()) {
            std::vector<pollfd> fds{{listen_.Fd(), POLLIN, 0}};
            for (const auto& f : flows_) {
                fds.push_back({f->up->Fd(), POLLIN, 0});
                for (const auto& d : f->downs)
                    fds.push_back({d.sock->Fd(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0)
                    continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0)
                    continue;
                const auto size = static_cast<std::size_t>(n);
                if (p.fd == listen_.Fd()) {
                    // A request: upstream to the server's listening port.
                    Forward(FlowOf(from).up->Fd(), buffer.data(), size, CSocket::Loopback(serverPort_));
                    continue;
                }
                for (const auto& f : flows_) {
                    if (p.fd == f->up->Fd()) {
                        // From a transfer port of the server: downstream to the client.
                        Forward(DownOf(*f, ntohs(from.sin_port)).Fd(), buffer.data(), size, f->client);
                    }
                    for (const auto& d : f->downs) {
                        if (p.fd == d.sock->Fd())
                            Forward(f->up->Fd(), buffer.data(), size, CSocket::Loopback(d.serverPort));
                    }
                }
            }
        }
    }

    Flow& FlowOf(const sockaddr_in& client)
    {
        for (const auto& f : flows_) {
            if (f->client.sin_port == client.sin_port && f->client.sin_addr.s_addr == client.sin_addr.s_addr)
                return *f;
        }
        auto flow = std::make_unique<Flow>();
        flow->client = client;
        flow->up = std::make_unique<CSocket>();
        flows_.push_back(std::move(flow));
        return *flows_.back();
    }

    CSocket& DownOf(Flow& flow, unsigned short serverPort)
    {
        for (const auto& d : flow.downs) {
            if (d.serverPort == serverPort)
                return *d.sock;
        }
        flow.downs.push_back({std::make_unique<CSocket>(), serverPort});
        return *flow.downs.back().sock;
    }

    unsigned short serverPort_;
    double loss_;
    std::mt19937 random_;
    CSocket listen_;
    std::vector<std::unique_ptr<Flow>> flows_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> forwarded_{0};
    std::atomic<long long> dropped_{0};
    std::thread thread_;
};

class CStderrBoxes : public INotifier {
public:
    void MessageBox(const std::string& text) override { std::fprintf(stderr, "[消息框] %s\n", text.c_str()); }
};

void WriteRandom(const std::string& path, std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xff);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Outcome {
    bool ok = false;
    double ms = 0;
    long long forwarded = 0;
    long long dropped = 0;
};

Outcome RunDownload(const std::string& home, double loss, unsigned seed, unsigned boardTimeoutMs)
{
    Outcome outcome;
    CStderrBoxes boxes;
    CStation station(boxes);
    if (station.Tftp().Start() != 1)
        return outcome;
    CLossyRelay relay(station.Tftp().BoundPort(), loss, seed);
    std::filesystem::remove_all(home + "/board");
    std::filesystem::create_directories(home + "/board");
    rtusim::SimOptions options;
    options.stateDir = home + "/board";
    options.tftpHost = "127.0.0.1";
    options.tftpPort = relay.Port();
    options.tftpTimeoutMs = boardTimeoutMs;
    options.tftpRetries = 10; // U-Boot's count (twice CONFIG_NET_RETRY_COUNT)
    rtusim::RtuSimulator board(options);
    std::string error;
    if (!board.Start(&error)) {
        std::fprintf(stderr, "模拟板无法启动: %s\n", error.c_str());
        return outcome;
    }
    CIniFile(IniPath()).WriteString("Serial", "Port", board.SlavePath());
    station.StartUp();
    if (station.PrepareDownload() == 1) {
        const auto start = Clock::now();
        if (station.StartDownload({}) == 1) {
            station.Engine().WaitJobEnd(-1);
            outcome.ok = station.Engine().LastJobResult() == 1;
        }
        outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    outcome.forwarded = relay.Forwarded();
    outcome.dropped = relay.Dropped();
    station.Tftp().Stop();
    board.Stop();
    return outcome;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 1;
    unsigned boardTimeoutMs = 1000;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs")
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--board-timeout")
            boardTimeoutMs = static_cast<unsigned>(std::max(100, std::atoi(argv[++i])));
        else if (arg == "--seed")
            seed = static_cast<unsigned>(std::atoi(argv[++i]));
    }
    char pattern[] = "/tmp/kelvane-bench-loss-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 2;
    const std::string home = pattern;
    ::setenv("KELVANE_HOME", home.c_str(), 1);
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    std::filesystem::create_directories(home + "/bin");
    // The default download's images, with a file system of 2 MiB.
    WriteRandom(home + "/bin/flashboot.bin", 20 * 1024, 1);
    WriteRandom(home + "/bin/u-boot.bin", 300 * 1024, 2);
    WriteRandom(home + "/bin/zImage", 23 * 1024 * 1024 / 10, 3);
    WriteRandom(home + "/bin/target.img", 2 * 1024 * 1024, 4);
    std::ofstream(home + "/download.ini", std::ios::trunc)
        << "[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n[Common]\r\nselect=0\r\nplan0=bench\r\n"
           "[bench]\r\nmac0=02:4b:56:00:00:01\r\nmac1=02:4b:56:00:00:02\r\nbootargs=console=ttyS0\r\n";

    std::printf("images: flashboot.bin 20 KiB, u-boot.bin 300 KiB, zImage 2.3 MiB, target.img 2 MiB; "
                "board TFTP time-out %u ms, 10 retries; seed %u\n",
                boardTimeoutMs, seed);
    std::printf("loss/dir  run  result   total ms   vs loss-free  datagrams  dropped\n");
    int failures = 0;
    double base = 0;
    for (const double loss : {0.0, 0.01, 0.05}) {
        double sum = 0;
        for (int run = 1; run <= runs; ++run) {
            const Outcome o = RunDownload(home, loss, seed + static_cast<unsigned>(run), boardTimeoutMs);
            failures += o.ok ? 0 : 1;
            sum += o.ms;
            std::printf("%6.0f%%  %4d  %-7s %10.0f  %12s  %9lld  %7lld\n", loss * 100, run,
                        o.ok ? "ok" : "FAILED", o.ms,
                        loss == 0 ? "" : (std::to_string(o.ms / (base > 0 ? base : 1)).substr(0, 5) + "x").c_str(),
                        o.forwarded + o.dropped, o.dropped);
            std::fflush(stdout);
        }
        if (loss == 0)
            base = sum / runs;
        else
            std::printf("%6.0f%%  mean %.0f ms = %.2f x the loss-free %.0f ms\n", loss * 100, sum / runs,
                        sum / runs / base, base);
    }
    std::filesystem::remove_all(home);
    std::printf("%s\n", failures == 0 ? "all downloads succeeded" : "SOME DOWNLOADS FAILED");
    return failures == 0 ? 0 : 1;
}

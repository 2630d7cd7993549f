// Built-in TFTP server against tftpd-hpa, side by side in one run: both serve the same
// 12 MiB file with blksize 8192 on loopback to the same client (below), which times each
// transfer from its request to the last block. Prints both and the time ratio
// (ours / tftpd-hpa; at most 1.0 means at least as fast).
#include "../tests/support/LoopbackPorts.h" // the loopback port helpers of the tests
#include "hmsg/Msg.h"
#include "tftp/TftpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so that in.tftpd inherits this process's environment.
extern char** environ;

using loopback::FreeUdpPort;
using loopback::UdpPortHeld;

namespace {

constexpr std::size_t kFileSize = 12u * 1024u * 1024u;
constexpr std::size_t kBlock = 8192;
// Rounds per server. Median picks the fifth of these nine times.
constexpr int kRounds = 9;

// A minimal TFTP read client: RRQ with "blksize 8192", ACK 0 for the OACK, then lock-step
// DATA/ACK into a buffer it allocated and touched beforehand. Returns seconds, or -1.
double Fetch(unsigned short port, const char* name, std::vector<char>& into, std::size_t& got)
{
    // Each transfer uses a new socket, so no state carries over between fetches.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in server = loopback::Address(port);
    // Opcode 1 (RRQ) as two big-endian bytes, followed by the file name without its terminating
    // zero.
    std::vector<char> rrq = {0, 1};
    for (const char* p = name; *p != '\0'; ++p)
        rrq.push_back(*p);
    static const char kTail[] = "\0octet\0blksize\0" "8192"; // with its final zero byte
    rrq.insert(rrq.end(), kTail, kTail + sizeof kTail);
    // The buffer has room beyond one 8192-byte block, so a datagram longer than requested still
    // fits.
    std::vector<char> packet(4 + kBlock + 512);
    got = 0;
    // Waits up to 3000 ms and returns -1 on a timeout. The sender's address is read only when from
    // is given.
    auto receive = [&](sockaddr_in* from) -> ssize_t {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1)
            return -1;
        socklen_t len = sizeof(sockaddr_in);
        return ::recvfrom(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(from),
                          from != nullptr ? &len : nullptr);
    };
    // Timing starts before the request is sent, so the server's setup counts too.
    const auto start = std::chrono::steady_clock::now();
    ::sendto(fd, rrq.data(), rrq.size(), 0, reinterpret_cast<const sockaddr*>(&server),
             sizeof server);
    sockaddr_in peer{};
    ssize_t n = receive(&peer);
    // The first reply must be an OACK (opcode 6). A server that ignores blksize and sends DATA at
    // once counts as a failure.
    if (n < 2 || packet[1] != 6) {
        ::close(fd);
        return -1;
    }
    ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    // An ACK of block 0 acknowledges the OACK.
    char ack[4] = {0, 4, 0, 0};
    ::send(fd, ack, 4, 0);
    // 12 MiB makes 1536 full blocks and then an empty block 1537, well below the 16-bit wrap.
    std::uint16_t expected = 1;
    for (;;) {
        n = receive(nullptr);
        if (n < 4 || packet[1] != 3) {
            ::close(fd);
            return -1;
        }
        const auto block = static_cast<std::uint16_t>((static_cast<unsigned char>(packet[2]) << 8) |
                                                      static_cast<unsigned char>(packet[3]));
        // A repeated or out-of-order block is skipped without an ACK.
        if (block != expected)
            continue;
        const auto payload = static_cast<std::size_t>(n - 4);
        if (got + payload > into.size()) {
            ::close(fd);
            return -1;
        }
        std::memcpy(into.data() + got, packet.data() + 4, payload);
        got += payload;
        // The ACK echoes the two block-number bytes just received.
        ack[2] = packet[2];
        ack[3] = packet[3];
        ::send(fd, ack, 4, 0);
        ++expected;
        // A short block ends the transfer. Here that is the empty block 1537, since the file size
        // is an exact multiple of 8192.
        if (payload < kBlock)
            break;
    }
    // The clock stops after the final ACK has been sent.
    const auto end = std::chrono::steady_clock::now();
    ::close(fd);
    return std::chrono::duration<double>(end - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        return 1;
    const std::string home = tmpl;
    const std::string bin = home + "/bin";
    // mkdtemp makes the directory mode 0700. The chmods let in.tftpd, running as nobody, reach
    // target.img.
    std::filesystem::create_directories(bin);
    ::chmod(home.c_str(), 0755);
    ::chmod(bin.c_str(), 0755);
    // Every transfer is compared byte for byte with these seeded bytes.
    std::vector<char> bytes(kFileSize);
    std::mt19937 gen(42);
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xff);
    {
        std::ofstream out(bin + "/target.img", std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod((bin + "/target.img").c_str(), 0644);

    ::setenv("KELVANE_HOME", home.c_str(), 1);
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    CMsg sink;
    CTftpServer ours(sink);
    // Maps the requested name to a backslash path under KELVANE_HOME.
    ours.AddFile("target.img", "\\bin\\target.img");
    // The port the built-in server actually bound is read back later with BoundPort.
    if (ours.Start() != 1) {
        std::fprintf(stderr, "built-in server did not start\n");
        return 1;
    }

    // tftpd-hpa on a loopback port of its own, read-only, ended by its pid.
    pid_t tftpd = -1;
    unsigned short tftpdPort = 0;
    // A port found free may be taken before in.tftpd binds it, so up to five ports are tried.
    for (int attempt = 0; attempt < 5 && tftpd < 0; ++attempt) {
        tftpdPort = FreeUdpPort();
        const std::string address = "127.0.0.1:" + std::to_string(tftpdPort);
        std::vector<std::string> args = {"in.tftpd", "--foreground", "--address", address,
                                         "--secure", "--user", "nobody", bin};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "in.tftpd", nullptr, nullptr, argv.data(), environ) != 0)
            break;
        // Waits up to 500 × 10 ms, that is 5 s, for the port to be held.
        for (int i = 0; i < 500 && !UdpPortHeld(tftpdPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int status = 0;
        // A result of 0 means the child still runs. If it runs without holding the port, it is
        // killed and reaped before the next attempt. If it has exited, this call already reaped
        // it.
        if (::waitpid(pid, &status, WNOHANG) == 0 && UdpPortHeld(tftpdPort))
            tftpd = pid;
        else if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }

    // The buffer is kBlock larger than the file, so a transfer that overruns fails the size check
    // rather than the bounds check.
    std::vector<char> into(kFileSize + kBlock);
    std::fill(into.begin(), into.end(), '\0'); // touched before any timing
    std::vector<double> oursTimes;
    std::vector<double> peerTimes;
    bool ok = true;
    // A failure clears ok and records no time, and the rounds loop then stops.
    auto run = [&](unsigned short port, std::vector<double>* times) {
        std::size_t got = 0;
        const double s = Fetch(port, "target.img", into, got);
        if (s < 0 || got != kFileSize || std::memcmp(into.data(), bytes.data(), kFileSize) != 0) {
            ok = false;
            return;
        }
        if (times != nullptr)
            times->push_back(s);
    };
    // The warm-up transfers are timed but not recorded.
    run(ours.BoundPort(), nullptr); // warm-up: page cache, first fork
    if (tftpd > 0)
        run(tftpdPort, nullptr);
    for (int round = 0; round < kRounds && ok; ++round) {
        run(ours.BoundPort(), &oursTimes);
        if (tftpd > 0)
            run(tftpdPort, &peerTimes);
    }
    ours.Stop();
    if (tftpd > 0) {
        ::kill(tftpd, SIGTERM);
        int status = 0;
        ::waitpid(tftpd, &status, 0);
    }
    std::filesystem::remove_all(home);
    if (!ok) {
        std::fprintf(stderr, "a transfer failed or delivered wrong bytes\n");
        return 1;
    }
    // MiB labels the file size and decimal MB gives the rate. For example, 12 MiB is 12.58 MB, and
    // at 50 ms that is 251.7 MB/s.
    const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
    const double mb = static_cast<double>(kFileSize) / 1e6;
    const double a = Median(oursTimes);
    std::printf("file %.0f MiB, blksize %zu, loopback, median of %d transfers each\n", mib, kBlock,
                kRounds);
    std::printf("  built-in server : %8.2f ms  %7.1f MB/s\n", a * 1e3, mb / a);
    // A value of zero or less means in.tftpd never started or never held its port.
    if (tftpd <= 0) {
        std::printf("  tftpd-hpa       : not available (needs root and the tftpd-hpa package)\n");
        return 0;
    }
    const double b = Median(peerTimes);
    std::printf("  tftpd-hpa       : %8.2f ms  %7.1f MB/s\n", b * 1e3, mb / b);
    // A ratio below 1 means the built-in server was faster.
    std::printf("ratio (built-in / tftpd-hpa time): %.3f\n", a / b);
    return 0;
}

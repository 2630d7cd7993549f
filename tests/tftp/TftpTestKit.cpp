/*
 * Implements the TFTP test helpers. Files are written and read whole as raw bytes, and random test
 * bytes come from the shared `RandomText`. A FIFO frees a blocked reader when it is destroyed. A
 * sink records progress percentages under a mutex and condition variable so a test thread can wait
 * for them. A loopback UDP socket remembers the sender of the last datagram so `Reply` can answer
 * it. Big-endian TFTP packet builders and parsers sit beside a launcher that starts in.tftpd in a
 * temporary folder owned by nobody.
 */
#include "TftpTestKit.h"

#include "ProcessStation.h"
#include "TestBytes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tftptest {

const std::string& StationDir()
{
    return StationHome();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    // Truncation makes a shorter write replace all of the earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RandomBytes(std::size_t n, unsigned seed)
{
    return RandomText(n, seed);
}

CFifo::CFifo(std::string path) : path_(std::move(path))
{
    ::unlink(path_.c_str());
    // Unlinking first keeps a leftover file at the path from making `mkfifo` fail with `EEXIST`;
    // any other failure aborts the process.
    if (::mkfifo(path_.c_str(), 0600) != 0)
        std::abort();
}

CFifo::~CFifo()
{
    // A non-blocking write open never blocks: with no reader it simply fails, and with a reader
    // blocked in open it lets that open complete.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    ::unlink(path_.c_str());
}

void CRecordingSink::ShowProgress(std::uint32_t done, std::uint32_t total)
{
    std::lock_guard guard(progressLock_);
    percents_.push_back(Percent(done, total));
    // The notify happens with the lock held after the push, so the predicate in `WaitForReports`
    // sees the new size.
    progressCv_.notify_all();
}

bool CRecordingSink::WaitForReports(std::size_t count)
{
    std::unique_lock lock(progressLock_);
    // The predicate is checked again after spurious wakeups; the result is false when 10 s pass
    // with fewer than count reports.
    return progressCv_.wait_for(lock, std::chrono::seconds(10),
                                [&] { return percents_.size() >= count; });
}

std::vector<int> CRecordingSink::Percents()
{
    std::lock_guard guard(progressLock_);
    return percents_;
}

CUdpPeer::CUdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    // Port 0 lets the kernel choose an ephemeral port, and `Port()` reads it back with
    // `getsockname`.
    const sockaddr_in a = loopback::Address(0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

CUdpPeer::~CUdpPeer()
{
    if (fd_ >= 0)
        ::close(fd_);
}

unsigned short CUdpPeer::Port() const
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void CUdpPeer::SendTo(unsigned short port, const std::string& bytes)
{
    const sockaddr_in a = loopback::Address(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// `last_` is all zero until `Receive` has filled it.
void CUdpPeer::Reply(const std::string& bytes)
{
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&last_),
             sizeof last_);
}

bool CUdpPeer::Receive(std::string& bytes, std::chrono::milliseconds limit)
{
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and an error (-1) both return false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return false;
    // 70000 bytes is more than the largest UDP payload (65507), so no datagram is cut short.
    char buf[70000];
    socklen_t len = sizeof last_;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&last_), &len);
    if (n < 0)
        return false;
    bytes.assign(buf, static_cast<std::size_t>(n));
    return true;
}

bool CUdpPeer::Pending()
{
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::string Be16(std::uint16_t v)
{
    // Most significant byte first: `Be16(0x0102)` gives 0x01 then 0x02.
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

std::string Request(std::uint16_t opcode, const std::string& name, const std::string& mode,
                    const std::string& options)
{
    // For example, `Request(2, "a.bin", "octet")` gives 00 02 "a.bin" 00 "octet" 00. Options are
    // appended as given, so they must carry their own NULs.
    return Be16(opcode) + name + std::string(1, '\0') + mode + std::string(1, '\0') + options;
}

std::string Ack(std::uint16_t block)
{
    return Be16(4) + Be16(block);
}

std::uint16_t OpcodeOf(const std::string& packet)
{
    // 0 is not a TFTP opcode, so a truncated packet never matches an expected one.
    if (packet.size() < 2)
        return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(packet[0]) << 8) |
                                      static_cast<unsigned char>(packet[1]));
}

std::uint16_t BlockOf(const std::string& packet)
{
    if (packet.size() < 4)
        return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(packet[2]) << 8) |
                                      static_cast<unsigned char>(packet[3]));
}

CTftpdHpa::CTftpdHpa()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-tftpd-XXXXXX").string();
    // `mkdtemp` rewrites the XXXXXX in place; on failure `dir_` stays empty and `ready_` stays
    // false.
    if (::mkdtemp(tmpl.data()) == nullptr)
        return;
    dir_ = tmpl;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return;
    // The free port can be taken between `FreeUdpPort` and the daemon's bind, so launching is
    // tried up to five times.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
        port_ = loopback::FreeUdpPort();
        child_ = std::make_unique<CChild>(std::vector<std::string>{
            "in.tftpd", "--foreground", "--address", "127.0.0.1:" + std::to_string(port_),
            "--secure", "--create", "--permissive", "--umask", "022", "--user", "nobody",
            "--pidfile", dir_ + ".pid", dir_});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls every 5 ms until the daemon holds the port, exits, or 5 s have passed.
        while (child_->Running() && !loopback::UdpPortHeld(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ready_ = child_->Running() && loopback::UdpPortHeld(port_);
    }
}

CTftpdHpa::~CTftpdHpa()
{
    child_.reset();
    std::error_code ec;
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_, ec);
        // The pid file sits beside `dir_`, not inside it, so it is removed separately; errors are
        // ignored.
        std::filesystem::remove(dir_ + ".pid", ec);
    }
}

bool CanRunTftpdHpa()
{
    // Root is needed for `chown` and for `--user nobody`.
    return ::geteuid() == 0 && ::access("/usr/sbin/in.tftpd", X_OK) == 0;
}

} // namespace tftptest

// Loopback UDP ports for tests and benchmarks that must tell a program its port before it
// starts (tftpd-hpa, kelvane-cli download). A port picked this way is free when picked and
// bound by the program a moment later; to keep others from taking it in between while ctest
// runs programs in parallel, it is picked below the kernel's range of ephemeral ports (where
// the kernel never places the client sockets that TFTP transfers open by the hundred), from a
// starting point that differs per process. The caller still checks that the program bound it
// and tries another port when it did not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>

namespace loopback {

inline sockaddr_in Address(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// True when a UDP socket could be bound to the port on 127.0.0.1 just now.
inline bool UdpPortFree(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in a = Address(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// True once something holds the UDP port on 127.0.0.1.
inline bool UdpPortHeld(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in a = Address(port);
    const bool held =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return held;
}

// A loopback UDP port that nothing holds right now, outside the ephemeral range; 0 when
// none was found.
inline std::uint16_t FreeUdpPort()
{
    unsigned ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const unsigned low = 10000;
    const unsigned high = ephemeralLow > low + 1000 ? ephemeralLow : 32768; // exclusive
    const unsigned span = high - low;
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919U};
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto port = static_cast<std::uint16_t>(low + next.fetch_add(97U) % span);
        if (UdpPortFree(port))
            return port;
    }
    return 0;
}

} // namespace loopback

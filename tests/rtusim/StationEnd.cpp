/*
 * Plays the station's side of the board's console over a pseudo-terminal slave opened raw and
 * non-blocking. Every read and write waits through poll with a deadline, so no call can block a
 * test forever. Send writes in a loop, ReadUntil gathers chunks until a text shows, and
 * ReadUntilAny takes one byte at a time until a stop byte. CatchBanner and Command build on these
 * to stop the autoboot and to run the SOH, line, SYN-or-CAN handshake, counting the ACK and ENQ
 * bytes the board sends along the way.
 */
#include "StationEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, never negative, so it can be passed straight to poll as a
// time-out.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

StationEnd::StationEnd(const std::string& slavePath)
{
    // Non-blocking, so reads and writes return at once and all waiting happens in poll under a
    // deadline.
    fd_ = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) {
        // Raw mode turns off echo and line editing, so the control bytes of the handshake pass
        // through unchanged.
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
}

StationEnd::~StationEnd()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void StationEnd::Send(std::string_view bytes)
{
    // A write may take only part of the bytes; the loop goes on from where it stopped, and after a
    // failed write it waits up to 50 ms for room, giving up 5 s after the call began.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!bytes.empty() && MsLeft(deadline) > 0) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
}

std::string StationEnd::ReadUntil(std::string_view needle, int boundMs)
{
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    while (got.find(needle) == std::string::npos && MsLeft(deadline) > 0) {
        pollfd p{fd_, POLLIN, 0};
        // A time-out or poll error ends the read early with whatever has come so far.
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) {
            break;
        }
        // Up to 4096 bytes are taken at once, so bytes that came after the needle are returned too
        // and are not left for the next read.
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return got;
}

std::string StationEnd::ReadUntilAny(std::string_view stops, int boundMs)
{
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    while (MsLeft(deadline) > 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) {
            break;
        }
        // One byte at a time: nothing after the stop byte is taken from the line.
        char c = 0;
        if (::read(fd_, &c, 1) == 1) {
            got.push_back(c);
            if (stops.find(c) != std::string_view::npos) {
                break;
            }
        }
    }
    return got;
}

// Sends a burst of keys, reads for up to 20 ms, and repeats until "U-Boot" appears, so the board
// sees keys throughout its autoboot countdown.
std::string StationEnd::CatchBanner(int boundMs)
{
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    while (got.find("U-Boot") == std::string::npos && MsLeft(deadline) > 0) {
        Send("YYYYYYYY");
        got += ReadUntil("U-Boot", std::min(20, MsLeft(deadline)));
    }
    // The banner may come before its prompt; the rest is read up to "> " within the same deadline.
    if (got.find("U-Boot") != std::string::npos && got.find("U-Boot> ") == std::string::npos) {
        got += ReadUntil("> ", MsLeft(deadline));
    }
    return got;
}

HandshakeReply StationEnd::Command(const std::string& line, int boundMs)
{
    HandshakeReply reply;
    Send("\x01");
    // The wait for SYN is bounded at 5 s whatever boundMs says; any text before the SYN is
    // dropped.
    const std::string ready = ReadUntilAny("\x16", 5000);
    reply.ready = !ready.empty() && ready.back() == '\x16';
    if (!reply.ready) {
        return reply;
    }
    Send(line + "\n");
    reply.raw = ReadUntilAny("\x16\x18", boundMs);
    // ACK and ENQ bytes are counted, the final SYN or CAN becomes end, and every other byte is
    // kept as text; end stays 0 when the bound ran out first.
    for (const char c : reply.raw) {
        if (c == '\x06') {
            ++reply.acks;
        } else if (c == '\x05') {
            ++reply.enqs;
        } else if (c == '\x16' || c == '\x18') {
            reply.end = c;
        } else {
            reply.text.push_back(c);
        }
    }
    return reply;
}

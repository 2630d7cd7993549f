/*
 * Opens a pseudo-terminal master in the constructor, grants and unlocks it, records the slave's
 * name and makes the line raw with non-blocking reads. If any step fails, master_ stays -1, and
 * every method then returns empty or zero. Each read and write call fixes one deadline, then loops
 * on the non-blocking master and polls while nothing moves. ReadUntil is built on ReadOnce,
 * passing it only the time left.
 */
#include "Pty.h"

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline)
{
    // Rounds up, so 0.3 ms left gives 1 ms, not 0. Only a passed deadline yields 0, which every
    // loop treats as timed out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

CPty::CPty()
{
    // With O_NONBLOCK, read and write return EAGAIN instead of blocking; the loops below depend on
    // that to check their deadlines.
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char name[128] = {};
    termios t {};
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0 ||
        ::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return;
    }
    // Settings made on the master are the slave's line settings.
    ::cfmakeraw(&t);
    // With VMIN and VTIME both 0, a read on the line returns at once with whatever is there.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        ::close(fd);
        return;
    }
    master_ = fd;
    slavePath_ = name;
}

CPty::~CPty()
{
    if (master_ >= 0)
        ::close(master_);
}

std::size_t CPty::Write(std::string_view bytes, int timeoutMs)
{
    if (master_ < 0)
        return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return or EAGAIN falls through to waiting. Any other error ends the loop with the
        // count sent so far.
        if (n < 0 && errno != EAGAIN)
            break;
        const int left = MsLeft(deadline);
        if (left == 0)
            break;
        pollfd p {master_, POLLOUT, 0};
        ::poll(&p, 1, left < 10 ? left : 10);
    }
    return done;
}

std::string CPty::ReadOnce(int timeoutMs)
{
    std::string out;
    if (master_ < 0)
        return out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;   // take all that is pending
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Returns once one batch has been drained, so timeoutMs bounds only the wait for the first
        // bytes.
        if (!out.empty())
            return out;
        const int left = MsLeft(deadline);
        if (left == 0)
            return out;
        pollfd p {master_, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r > 0 && (p.revents & POLLIN) == 0) {
            // No slave open (hang-up): nothing can come until one opens; wait a little.
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 2 ? left : 2));
        }
    }
}

std::string CPty::ReadSome(int timeoutMs)
{
    return ReadOnce(timeoutMs);
}

std::string CPty::ReadExactly(std::size_t count, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    // Reads in pieces so that no byte beyond count is taken.
    char buf[4096];
    while (out.size() < count && master_ >= 0) {
        // Clamped to both the buffer and the bytes still wanted. For example, a count of 10000
        // reads at most 4096, 4096, then 1808.
        std::size_t want = count - out.size();
        if (want > sizeof buf)
            want = sizeof buf;
        const ssize_t n = ::read(master_, buf, want);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int left = MsLeft(deadline);
        if (left == 0)
            break;
        pollfd p {master_, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r > 0 && (p.revents & POLLIN) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 2 ? left : 2));
    }
    return out;
}

std::string CPty::ReadUntil(std::string_view needle, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    // The search covers everything read so far, so a needle split across two reads is still found.
    // Each pass gets only the time left, so the total wait stays within timeoutMs.
    while (out.find(needle) == std::string::npos) {
        const int left = MsLeft(deadline);
        if (left == 0)
            break;
        out += ReadOnce(left);
    }
    return out;
}

std::size_t CPty::Pending() const
{
    int n = 0;
    // FIONREAD gives the bytes queued for reading on the master. An ioctl error or a negative
    // count reads as 0.
    if (master_ < 0 || ::ioctl(master_, FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<std::size_t>(n);
}

/*
 * Carries the boot ROM's bytes over the nonblocking pseudo-terminal master. Read hands out bytes
 * from a buffer refilled by polling the master together with the wake descriptor, and Write loops
 * over write, polling for room. In paced mode each refill records when its bytes began arriving
 * (chunkStart_) and when the incoming line goes idle (rxFree_). Write holds each answer until the
 * byte at the read position could have arrived, then keeps txFree_ so answers sent back to back
 * queue on the outgoing line. The wake descriptor is only polled, so once woken every later wait
 * ends at once.
 */
#include "RomLink.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace rtusim {

// Ten bits at 115200 baud: 10 000 000 000 / 115200 = 86805 ns by integer division, about 86.8 us a
// byte.
RomLink::RomLink(int masterFd, int wakeFd, bool paced)
    : master_(masterFd),
      wake_(wakeFd),
      paced_(paced),
      byteTime_(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10ULL * 1000000000ULL / kBaud))),
      buffer_()
{
    buffer_.reserve(4096);
}

bool RomLink::Woken() const
{
    pollfd fd{wake_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

bool RomLink::SleepUntil(Clock::time_point when)
{
    // A byte lasts 87 us: the default timer slack of 50 us would stretch every pause.
    thread_local const bool tight = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)tight;
    // Each pass sleeps for the time still left, so a pass cut short by a signal or timer rounding
    // just goes round again; after the pass limit it stops waiting and only reports whether a wake
    // is pending.
    for (int i = 0; i < 100000; ++i) {
        const auto left = when - Clock::now();
        if (left <= Clock::duration::zero()) {
            return !Woken();
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd fd{wake_, POLLIN, 0};
        // ppoll takes nanoseconds; poll's milliseconds would round pauses of one byte or a few
        // bytes.
        const int ready = ::ppoll(&fd, 1, &ts, nullptr);
        if (ready > 0 && (fd.revents & POLLIN) != 0) {
            return false;
        }
    }
    return !Woken();
}

RomLink::Got RomLink::Read(std::uint8_t& byte, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // Bytes still in the buffer are returned without a system call; the loop runs only once the
    // buffer is used up.
    while (pos_ >= buffer_.size()) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int wait = 1000;
        if (timeoutMs >= 0) {
            // Rounded up so a fraction of a millisecond still waits instead of timing out early;
            // with 2500 ms left the waits are 1000, 1000 and 500 ms.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return Got::Timeout;
            }
            wait = static_cast<int>(left < 1000 ? left : 1000);
        }
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) {
            return Got::Wake;  // the descriptors are gone: the board is being shut down
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return Got::Wake;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                // Nobody holds the other end yet: look again shortly.
                pollfd w{wake_, POLLIN, 0};
                if (::poll(&w, 1, 20) > 0) {
                    return Got::Wake;
                }
            }
            continue;
        }
        buffer_.resize(4096);
        const ssize_t n = ::read(master_, buffer_.data(), buffer_.size());
        // EAGAIN or a hang-up: clearing the buffer keeps pos_ at or past its size, so the loop
        // polls again.
        if (n <= 0) {
            buffer_.clear();
            continue;
        }
        buffer_.resize(static_cast<std::size_t>(n));
        pos_ = 0;
        if (paced_) {
            const auto now = Clock::now();
            // A chunk that comes in while the last one is still on the line starts after it; 100
            // bytes read at once keep the line busy about 8.7 ms.
            chunkStart_ = rxFree_ > now ? rxFree_ : now;
            rxFree_ = chunkStart_ + byteTime_ * n;
        }
    }
    byte = buffer_[pos_++];
    received_.fetch_add(1, std::memory_order_relaxed);
    return Got::Byte;
}

bool RomLink::Write(std::string_view bytes)
{
    if (paced_) {
        // An answer goes out only once what it answers has come down the line.
        const auto arrived = chunkStart_ + byteTime_ * static_cast<long>(pos_);
        const auto now = Clock::now();
        // The answer starts at the latest of now, the end of the previous answer, and the moment
        // the byte at pos_ arrived; pos_ 10 means 868 us after chunkStart_.
        auto start = txFree_ > now ? txFree_ : now;
        if (arrived > start) {
            start = arrived;
        }
        // Twenty bytes take about 1.74 ms: the sleep lasts until the last bit would have left, and
        // then all of them are written at once.
        txFree_ = start + byteTime_ * static_cast<long>(bytes.size());
        if (!SleepUntil(txFree_)) {
            return false;
        }
    }
    std::size_t done = 0;
    // Counts polls that time out with no room; 50 of them at 100 ms each make the 5 s limit.
    for (int stalled = 0; done < bytes.size() && stalled < 50;) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            sent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return !Woken();  // nobody holds the other end: the bytes are lost, as on a cut cable
        }
        pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 100);
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        if (ready == 0) {
            ++stalled;  // 5 s with nobody reading: the rest is lost, as on a UART
        }
    }
    return true;
}

}  // namespace rtusim

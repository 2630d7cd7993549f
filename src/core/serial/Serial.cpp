#include "serial/Serial.h"

#include "hmsg/Trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kDefaultWriteTimeoutMs = 5000;

struct BaudEntry {
    unsigned rate;
    speed_t code;
};

constexpr BaudEntry kBaudRates[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Closes a descriptor on every early return of Open; Release hands it over.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Get() const { return fd_; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Raw line: every byte passes unchanged both ways; no echo, no line editing, no CR/LF
// translation, no signals, no software or hardware flow control; reads never wait.
bool ApplyLineSettings(termios& t, unsigned baudRate, unsigned char dataBits,
                       unsigned char parity, unsigned char stopBits)
{
    speed_t speed = 0;
    bool known = false;
    for (const auto& entry : kBaudRates) {
        if (entry.rate == baudRate) {
            speed = entry.code;
            known = true;
            break;
        }
    }
    if (!known)
        return false;

    tcflag_t size = 0;
    switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }

    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | IUCLC | IMAXBEL | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ECHOPRT |
                                        ICANON | ISIG | IEXTEN | TOSTOP);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= size | CREAD | CLOCAL;

    switch (parity) {
    case 0: break;
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: return false;
    }

    switch (stopBits) {
    case 0: break;
    case 1:
        // One and a half stop bits exist only for 5-bit characters: a UART sends 1.5 stop
        // bits there when asked for two. Any other width has no such setting.
        if (dataBits != 5)
            return false;
        t.c_cflag |= CSTOPB;
        break;
    case 2: t.c_cflag |= CSTOPB; break;
    default: return false;
    }

    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return cfsetispeed(&t, speed) == 0 && cfsetospeed(&t, speed) == 0;
}

bool EqualsNoCase(const std::string& a, const char* b, std::size_t n)
{
    if (a.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return true;
}

}  // namespace

struct CSerial::Impl {
    std::mutex stateLock;        // one Open or Close at a time
    std::shared_mutex ioLock;    // Read/Write/WaitReadable hold it shared, Close exclusively
    int fd = -1;                 // changed only under stateLock and ioLock held exclusively
    int wakeFd = -1;             // eventfd signalled by Close to end a waiting Write at once
    int writerWakeFd = -1;       // eventfd signalled by WakeWriters; lives as long as the object
    std::atomic<int> open{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> lost{false};   // the device reported a hang-up or an I/O error
    std::atomic<int> writeTimeoutMs{kDefaultWriteTimeoutMs};
    SerialOpenError openError;   // guarded by stateLock
};

CSerial::CSerial() : impl_(std::make_unique<Impl>())
{
    // Without it (no descriptors left) a Write with an abort flag still ends by its time-out.
    impl_->writerWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CSerial::~CSerial()
{
    Close();
    if (impl_->writerWakeFd >= 0)
        ::close(impl_->writerWakeFd);
}

std::string CSerial::DevicePath(const std::string& portName)
{
    if (portName.empty())
        return {};
    if (portName[0] == '/')
        return portName;
    if (portName.size() > 3 && portName.size() <= 7 && EqualsNoCase(portName, "COM", 3)) {
        unsigned n = 0;
        bool digits = true;
        for (std::size_t i = 3; i < portName.size(); ++i) {
            const char c = portName[i];
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && n >= 1)
            return "/dev/ttyS" + std::to_string(n - 1);
    }
    // A bare name is a device under /dev; it may not climb out of it.
    if (portName.find('/') != std::string::npos || portName == "." || portName == "..")
        return {};
    return "/dev/" + portName;
}

int CSerial::Open(const std::string& portName, unsigned baudRate, unsigned char dataBits,
                  unsigned char parity, unsigned char stopBits)
{
    std::lock_guard state(impl_->stateLock);
    if (impl_->open.load())
        return 1;

    const std::string path = DevicePath(portName);
    SerialOpenError& failure = impl_->openError;
    failure = {SerialOpenError::Step::None, path, 0};
    auto fail = [&failure](SerialOpenError::Step step, int error) {
        failure.step = step;
        failure.error = error;
        return 0;
    };
    if (path.empty()) {
        Trace("serial: no device for port name \"" + portName + "\"");
        return fail(SerialOpenError::Step::NoDevice, 0);
    }
    // Never created: no O_CREAT. Non-blocking so that neither the open (carrier) nor a read
    // ever waits.
    FdGuard fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        const int err = errno;
        Trace("serial: open " + path + ": " + std::strerror(err));
        return fail(SerialOpenError::Step::Open, err);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        Trace("serial: " + path + " is not a character device");
        return fail(SerialOpenError::Step::NotCharDevice, 0);
    }
    // Exclusive: the lock keeps out every other opener that asks for it (this station, a
    // second copy, terminal programs); TIOCEXCL keeps out plain opens by other users.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        Trace("serial: " + path + " is in use: " + std::strerror(err));
        return fail(SerialOpenError::Step::Locked, err);
    }
    if (::ioctl(fd.Get(), TIOCEXCL) != 0) {
        const int err = errno;
        Trace("serial: TIOCEXCL on " + path + ": " + std::strerror(err));
        return fail(SerialOpenError::Step::Configure, err);
    }
    termios t {};
    errno = 0;
    bool configured = ::tcgetattr(fd.Get(), &t) == 0 &&
                      ApplyLineSettings(t, baudRate, dataBits, parity, stopBits) &&
                      ::tcsetattr(fd.Get(), TCSANOW, &t) == 0;
    // The driver's queues are the kernel's tty buffers (several kilobytes at least); there
    // is no size to ask for. What arrived before the port was opened is not ours.
    if (configured)
        configured = ::tcflush(fd.Get(), TCIFLUSH) == 0;
    FdGuard wake(configured ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
    if (!configured || wake.Get() < 0) {
        const int err = errno;
        Trace("serial: cannot configure " + path + ": " + std::strerror(err));
        ::ioctl(fd.Get(), TIOCNXCL);
        return fail(SerialOpenError::Step::Configure, err);
    }

    std::unique_lock io(impl_->ioLock);
    impl_->fd = fd.Release();
    impl_->wakeFd = wake.Release();
    impl_->closing.store(false);
    impl_->lost.store(false);
    impl_->open.store(1);
    return 1;
}

SerialOpenError CSerial::LastOpenError() const
{
    std::lock_guard state(impl_->stateLock);
    return impl_->openError;
}

int CSerial::Close()
{
    std::lock_guard state(impl_->stateLock);
    if (!impl_->open.load())
        return 1;
    // Wake a Write or WaitReadable that is waiting, then wait for every call in flight.
    impl_->closing.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t signalled = ::write(impl_->wakeFd, &one, sizeof one);

    std::unique_lock io(impl_->ioLock);
    impl_->open.store(0);
    // The exclusive mode belongs to the device, not to this descriptor: give it back so the
    // next opener (this station again) is not refused.
    ::ioctl(impl_->fd, TIOCNXCL);
    ::close(impl_->fd);
    ::close(impl_->wakeFd);
    impl_->fd = -1;
    impl_->wakeFd = -1;
    impl_->lost.store(false);
    impl_->closing.store(false);
    return 1;
}

int CSerial::IsOpen() const
{
    return impl_->open.load();
}

bool CSerial::LinkLost() const
{
    return impl_->open.load() && impl_->lost.load();
}

void CSerial::MarkLost(const char* what, int error)
{
    if (impl_->lost.exchange(true))
        return;
    std::string reason = std::string("serial: link lost (") + what;
    if (error != 0)
        reason += std::string(": ") + std::strerror(error);
    Trace(reason + ")");
}

int CSerial::Read(void* buffer, int maxCount)
{
    if (buffer == nullptr || maxCount <= 0 || !impl_->open.load() || impl_->closing.load())
        return 0;
    std::shared_lock io(impl_->ioLock);
    if (impl_->fd < 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(impl_->fd, buffer, static_cast<std::size_t>(maxCount));
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            MarkLost("read", errno);   // EIO from a closed far end, ENODEV from an unplugged adapter
            return 0;
        }
        // Nothing came. A raw line that does not wait reads 0 both when nothing is pending
        // and at end of file; the hang-up that ends the file shows in poll.
        pollfd p {impl_->fd, POLLIN, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            MarkLost("hang-up", 0);
        return 0;
    }
}

int CSerial::Write(const void* buffer, int count)
{
    return WriteImpl(buffer, count, nullptr);
}

int CSerial::Write(const void* buffer, int count, const std::atomic<bool>& abort)
{
    return WriteImpl(buffer, count, &abort);
}

void CSerial::WakeWriters()
{
    if (impl_->writerWakeFd < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t signalled = ::write(impl_->writerWakeFd, &one, sizeof one);
}

int CSerial::WriteImpl(const void* buffer, int count, const std::atomic<bool>* abort)
{
    if (buffer == nullptr || count <= 0 || !impl_->open.load() || impl_->closing.load())
        return 0;
    std::shared_lock io(impl_->ioLock);
    if (impl_->fd < 0)
        return 0;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(impl_->writeTimeoutMs.load());
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    int done = 0;
    while (done < count) {
        if (abort != nullptr && abort->load())
            break;
        const ssize_t n = ::write(impl_->fd, bytes + done, static_cast<std::size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            MarkLost("write", errno);
            break;
        }

        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd fds[3] = {{impl_->fd, POLLOUT, 0},
                         {impl_->wakeFd, POLLIN, 0},
                         {abort != nullptr ? impl_->writerWakeFd : -1, POLLIN, 0}};
        const int r = ::poll(fds, 3, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR)
            break;
        if (fds[1].revents != 0)
            break;   // the port is being closed
        if (fds[2].revents != 0) {
            // Woken: take the signal (it may be an old one) and look at the flag again.
            std::uint64_t signals = 0;
            [[maybe_unused]] const ssize_t taken = ::read(impl_->writerWakeFd, &signals, sizeof signals);
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (fds[0].revents & POLLOUT) == 0) {
            MarkLost("hang-up", 0);
            break;
        }
    }
    return done;
}

bool CSerial::WaitReadable(int timeoutMs)
{
    if (!impl_->open.load() || impl_->closing.load())
        return false;
    std::shared_lock io(impl_->ioLock);
    if (impl_->fd < 0)
        return false;
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
    int r = 0;
    do {
        r = ::poll(fds, 2, timeoutMs < 0 ? 0 : timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && fds[1].revents == 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        MarkLost("hang-up", 0);
        return false;
    }
    return r > 0 && fds[1].revents == 0 && (fds[0].revents & POLLIN) != 0;
}

void CSerial::SetWriteTimeoutMs(int ms)
{
    impl_->writeTimeoutMs.store(ms < 0 ? 0 : ms);
}

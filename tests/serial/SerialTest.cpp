// The serial port on real pseudo-terminal pairs: the test plays the board on the master.
#include "serial/Serial.h"

#include "BlockedThread.h"
#include "Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string AllByteValues()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

// Reads from the port until count bytes came, waking on input; bounded in time.
std::string ReadFromPort(CSerial& port, std::size_t count, int timeoutMs = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    char buf[1024];
    while (out.size() < count && Clock::now() < deadline) {
        const int n = port.Read(buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else
            port.WaitReadable(50);
    }
    return out;
}

// A pseudo-terminal pair; Open opens the port on its slave side at 115200 8N1.
struct OpenLink {
    CPty pty;
    CSerial port;
    bool Open() { return pty.Valid() && port.Open(pty.SlavePath(), 115200, 8, 0, 0) == 1; }
};

termios LineSettings(const CPty& pty)
{
    termios t {};
    EXPECT_EQ(::tcgetattr(pty.MasterFd(), &t), 0);
    return t;
}

// A child process started with posix_spawn; killed and reaped by its pid if still running.
class Child {
public:
    Child(std::vector<std::string> args, bool pipes)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipes) {
            int in[2];
            int out[2];
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
                return;
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            toChild_ = in[1];
            fromChild_ = out[0];
            childEnds_[0] = in[0];
            childEnds_[1] = out[1];
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int& fd : childEnds_) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        CloseInput();
        if (fromChild_ >= 0)
            ::close(fromChild_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool Started() const { return pid_ > 0; }
    void CloseInput()
    {
        if (toChild_ >= 0)
            ::close(toChild_);
        toChild_ = -1;
    }
    // The child's output until it contains text, at most timeoutMs.
    bool WaitOutput(const std::string& text, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string got;
        while (got.find(text) == std::string::npos && Clock::now() < deadline) {
            pollfd p {fromChild_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[256];
            const ssize_t n = ::read(fromChild_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.find(text) != std::string::npos;
    }
    // Exit status, or -1 when it did not end within timeoutMs (it is then killed).
    int Wait(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (Clock::now() < deadline) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int toChild_ = -1;
    int fromChild_ = -1;
    int childEnds_[2] = {-1, -1};
};

// Exit status of flock(1) trying to take the device's lock without waiting.
int OtherProcessLock(const std::string& path)
{
    Child child({"/usr/bin/flock", "--nonblock", "--exclusive", path, "/bin/true"}, false);
    if (!child.Started())
        return -2;
    return child.Wait(5000);
}

TEST(SerialDevicePath, MapsPortNames)
{
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"com3", "/dev/ttyS2"},
        {"Com10", "/dev/ttyS9"},
        {"COM01", "/dev/ttyS0"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"/tmp/x", "/tmp/x"},
        {"ttyUSB0", "/dev/ttyUSB0"},
        {"ttyACM1", "/dev/ttyACM1"},
        {"COM0", "/dev/COM0"},       // no such COM port: a bare name that names nothing
        {"COMx", "/dev/COMx"},
        {"COM", "/dev/COM"},
        {"", ""},
        {"../etc/passwd", ""},       // a bare name stays under /dev
        {"pts/3", ""},
        {"..", ""},
    };
    for (const auto& [name, path] : cases)
        EXPECT_EQ(CSerial::DevicePath(name), path) << name;
}

TEST(SerialClosed, NothingHappensOnAClosedPort)
{
    CSerial port;
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.Close(), 1);
    EXPECT_EQ(port.Close(), 1);
    char buf[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
    EXPECT_EQ(port.Read(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), "aaaaaaaa");
    EXPECT_EQ(port.Write("x", 1), 0);
    EXPECT_FALSE(port.WaitReadable(10));
}

TEST(SerialOpen, RefusesWhatIsNoSerialDevice)
{
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kelvane-serial-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "plain";
    { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    const auto missing = dir / "ttyNothing";

    CSerial port;
    for (const std::string& name : {missing.string(), file.string(), dir.string(),
                                   std::string("ttyKelvaneNoSuchDevice"), std::string("")}) {
        EXPECT_EQ(port.Open(name, 115200, 8, 0, 0), 0) << name;
        EXPECT_EQ(port.IsOpen(), 0) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(missing));   // never created
    std::filesystem::remove_all(dir);
}

TEST(SerialOpen, AppliesLineSettings)
{
    struct Case {
        unsigned baud;
        unsigned char data, parity, stop;
        speed_t speed;
        tcflag_t parityBits, stopBits;
    };
    const Case cases[] = {
        {115200, 8, 0, 0, B115200, 0, 0},
        {9600, 7, 1, 0, B9600, PARENB | PARODD, 0},
        {57600, 7, 2, 2, B57600, PARENB, CSTOPB},
        {19200, 8, 3, 0, B19200, PARENB | PARODD | CMSPAR, 0},
        {38400, 6, 4, 0, B38400, PARENB | CMSPAR, 0},
        {1200, 5, 0, 1, B1200, 0, CSTOPB},   // 1.5 stop bits: 5-bit characters only
        {921600, 8, 0, 2, B921600, 0, CSTOPB},
    };
    for (const auto& c : cases) {
        CPty pty;
        ASSERT_TRUE(pty.Valid());
        CSerial port;
        ASSERT_EQ(port.Open(pty.SlavePath(), c.baud, c.data, c.parity, c.stop), 1) << c.baud;
        const termios t = LineSettings(pty);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
        // A pseudo-terminal keeps every setting but the character size and the parity
        // enable, which it always reports as 8 bits and none.
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parityBits & (PARODD | CMSPAR)) << c.baud;
        EXPECT_EQ(t.c_cflag & CSTOPB, c.stopBits) << c.baud;
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << c.baud;
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u) << c.baud;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << c.baud;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.baud;
    }
}

TEST(SerialOpen, RefusedSettingsLeaveThePortClosedAndFree)
{
    struct Case {
        unsigned baud;
        unsigned char data, parity, stop;
    };
    const Case cases[] = {
        {12345, 8, 0, 0},   // no such rate
        {0, 8, 0, 0},
        {115200, 9, 0, 0},
        {115200, 4, 0, 0},
        {115200, 8, 5, 0},
        {115200, 8, 0, 1},  // 1.5 stop bits with 8-bit characters
        {115200, 8, 0, 3},
    };
    CPty pty;
    ASSERT_TRUE(pty.Valid());
    for (const auto& c : cases) {
        CSerial port;
        EXPECT_EQ(port.Open(pty.SlavePath(), c.baud, c.data, c.parity, c.stop), 0)
            << c.baud << " " << int(c.data) << int(c.parity) << int(c.stop);
        EXPECT_EQ(port.IsOpen(), 0);
    }
    CSerial port;
    EXPECT_EQ(port.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
}

TEST(SerialOpen, SecondOpenKeepsTheFirstSettings)
{
    OpenLink link;
    ASSERT_TRUE(link.Open());
    auto& [pty, port] = link;
    EXPECT_EQ(port.Open(pty.SlavePath(), 9600, 7, 2, 2), 1);
    EXPECT_EQ(port.Open("/nonexistent/device", 9600, 7, 2, 2), 1);
    const termios t = LineSettings(pty);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
    EXPECT_EQ(port.IsOpen(), 1);
}

// The line starts cooked (echo, CR/LF translation, signals, flow control): the port must
// still carry every byte value unchanged in both directions and echo nothing.
TEST(SerialData, EveryByteValuePassesUnchangedBothWays)
{
    CPty pty;
    ASSERT_TRUE(pty.Valid());
    termios cooked = LineSettings(pty);
    cooked.c_iflag |= ICRNL | IXON | ISTRIP;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ASSERT_EQ(::tcsetattr(pty.MasterFd(), TCSANOW, &cooked), 0);

    CSerial port;
    ASSERT_EQ(port.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
    const std::string all = AllByteValues() + AllByteValues();

    ASSERT_EQ(pty.Write(all), all.size());
    EXPECT_EQ(ReadFromPort(port, all.size()), all);

    ASSERT_EQ(port.Write(all.data(), static_cast<int>(all.size())), static_cast<int>(all.size()));
    EXPECT_EQ(pty.ReadExactly(all.size(), 3000), all);
    // Nothing more: no echo of what the board sent, no added line ends.
    port.Write("!", 1);
    EXPECT_EQ(pty.ReadUntil("!", 3000), "!");
}

TEST(SerialData, ReadNeverWaitsAndTakesAtMostTheCount)
{
    OpenLink link;
    ASSERT_TRUE(link.Open());
    auto& [pty, port] = link;
    char buf[16];
    EXPECT_EQ(port.Read(buf, sizeof buf), 0);
    EXPECT_EQ(port.Read(buf, 0), 0);
    EXPECT_FALSE(port.WaitReadable(0));

    ASSERT_EQ(pty.Write("0123456789"), 10u);
    ASSERT_TRUE(port.WaitReadable(3000));
    EXPECT_EQ(ReadFromPort(port, 4).substr(0, 4), "0123");
}

TEST(SerialData, InputFromBeforeTheOpenIsDropped)
{
    CPty pty;
    ASSERT_TRUE(pty.Valid());
    {
        CSerial first;
        ASSERT_EQ(first.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
        ASSERT_EQ(pty.Write("stale"), 5u);
        ASSERT_TRUE(first.WaitReadable(3000));
    }
    CSerial port;
    ASSERT_EQ(port.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
    ASSERT_EQ(pty.Write("fresh"), 5u);
    EXPECT_EQ(ReadFromPort(port, 5), "fresh");
}

TEST(SerialExclusive, SecondOpenerFailsUntilClosed)
{
    OpenLink link;
    ASSERT_TRUE(link.Open());
    auto& [pty, port] = link;

    CSerial second;
    EXPECT_EQ(second.Open(pty.SlavePath(), 115200, 8, 0, 0), 0);
    EXPECT_EQ(second.IsOpen(), 0);
    EXPECT_NE(OtherProcessLock(pty.SlavePath()), 0);

    // The refused opener left the port alone.
    ASSERT_EQ(pty.Write("x"), 1u);
    EXPECT_EQ(ReadFromPort(port, 1), "x");

    EXPECT_EQ(port.Close(), 1);
    EXPECT_EQ(OtherProcessLock(pty.SlavePath()), 0);
    EXPECT_EQ(second.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
}

TEST(SerialExclusive, DeviceHeldByAnotherProcessIsRefused)
{
    CPty pty;
    ASSERT_TRUE(pty.Valid());
    Child holder({"/usr/bin/flock", "--nonblock", "--exclusive", pty.SlavePath(), "/bin/sh", "-c",
                  "echo locked; read x; exit 0"},
                 true);
    ASSERT_TRUE(holder.Started());
    ASSERT_TRUE(holder.WaitOutput("locked", 5000));

    CSerial port;
    EXPECT_EQ(port.Open(pty.SlavePath(), 115200, 8, 0, 0), 0);
    EXPECT_EQ(port.IsOpen(), 0);

    holder.CloseInput();
    EXPECT_EQ(holder.Wait(5000), 0);
    EXPECT_EQ(port.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
}

TEST(SerialWrite, StopsAtItsTimeOutWhenNothingDrains)
{
    OpenLink link;
    ASSERT_TRUE(link.Open());
    auto& [pty, port] = link;
    port.SetWriteTimeoutMs(100);
    const std::string big(1 << 20, 'w');
    const int n = port.Write(big.data(), static_cast<int>(big.size()));
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size()));
    EXPECT_EQ(pty.ReadExactly(static_cast<std::size_t>(n), 3000).size(), static_cast<std::size_t>(n));
}

// The window thread closes the port while the worker's Write waits for room: Close ends the
// Write instead of letting it wait out its time-out, and the port can be opened again.
TEST(SerialConcurrency, CloseEndsAWriteThatWaits)
{
    OpenLink link;
    ASSERT_TRUE(link.Open());
    auto& [pty, port] = link;
    // A time-out far beyond the hang guard below: only the Close can end this Write in time.
    port.SetWriteTimeoutMs(120000);
    const std::string big(1 << 20, 'w');

    std::atomic<pid_t> writerThread {0};
    auto writer = std::async(std::launch::async, [&] {
        writerThread.store(ThisThreadId());
        return port.Write(big.data(), static_cast<int>(big.size()));
    });
    // Wait until the Write has filled the line and waits for room.
    ASSERT_TRUE(WaitUntilBlockedInPoll(writerThread));
    EXPECT_EQ(port.Close(), 1);
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready) << "the Close left the Write waiting";
    const int written = writer.get();
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(big.size()));
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.Write("x", 1), 0);

    ASSERT_EQ(port.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
    ASSERT_EQ(pty.Write("again"), 5u);
    EXPECT_EQ(ReadFromPort(port, 5), "again");
}

// A Write with an abort flag: a wake alone leaves it waiting for room; a wake with the flag
// set ends it with what went out, and nothing more follows.
TEST(SerialConcurrency, WakeEndsAWriteWhoseAbortIsSet)
{
    OpenLink link;
    ASSERT_TRUE(link.Open());
    auto& [pty, port] = link;
    port.SetWriteTimeoutMs(60000);
    const std::string big(1 << 20, 'w');
    std::atomic<bool> abort {false};

    std::atomic<pid_t> writerThread {0};
    auto writer = std::async(std::launch::async, [&] {
        writerThread.store(ThisThreadId());
        return port.Write(big.data(), static_cast<int>(big.size()), abort);
    });
    ASSERT_EQ(pty.ReadExactly(100, 3000).size(), 100u);   // the Write is under way
    ASSERT_TRUE(WaitUntilBlockedInPoll(writerThread));   // and waits for room
    port.WakeWriters();
    // Still waiting for room, not ended (a slow machine can only hide a fault here, never
    // make one up).
    EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout) << "a wake alone ended it";
    ASSERT_TRUE(WaitUntilBlockedInPoll(writerThread));
    abort.store(true);
    port.WakeWriters();
    ASSERT_EQ(writer.wait_for(3s), std::future_status::ready);
    const int written = writer.get();
    EXPECT_LT(written, static_cast<int>(big.size()));
    std::string rest;
    for (std::string got = pty.ReadSome(200); !got.empty(); got = pty.ReadSome(100))
        rest += got;
    EXPECT_EQ(rest.size() + 100, static_cast<std::size_t>(written));

    // An old wake does not end the next Write, and a set flag sends nothing at all.
    abort.store(false);
    port.WakeWriters();
    EXPECT_EQ(port.Write("next", 4, abort), 4);
    EXPECT_EQ(pty.ReadExactly(4, 3000), "next");
    abort.store(true);
    EXPECT_EQ(port.Write("none", 4, abort), 0);
    EXPECT_EQ(pty.ReadSome(50), "");
}

TEST(SerialConcurrency, CloseEndsAWaitForInput)
{
    OpenLink link;
    ASSERT_TRUE(link.Open());
    auto& [pty, port] = link;
    std::atomic<pid_t> waiterThread {0};
    auto waiter = std::async(std::launch::async, [&] {
        waiterThread.store(ThisThreadId());
        return port.WaitReadable(120000);
    });
    // The Close must come while the wait is under way, not before it began.
    ASSERT_TRUE(WaitUntilBlockedInPoll(waiterThread));
    EXPECT_EQ(port.Close(), 1);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "the Close left the wait going";
    EXPECT_FALSE(waiter.get());
}

// A worker reads and writes without pause while the port is closed and opened again and
// again from another thread: every call either works or returns 0, nothing else.
TEST(SerialConcurrency, OpenAndCloseWhileAWorkerReadsAndWrites)
{
    OpenLink link;
    ASSERT_TRUE(link.Open());
    auto& [pty, port] = link;
    port.SetWriteTimeoutMs(20);
    std::atomic<bool> done {false};
    std::thread worker([&] {
        char buf[64];
        for (int i = 0; i < 200000 && !done.load(); ++i) {
            const int r = port.Read(buf, sizeof buf);
            EXPECT_GE(r, 0);
            EXPECT_LE(r, int(sizeof buf));
            const int w = port.Write("ping", 4);
            EXPECT_GE(w, 0);
            EXPECT_LE(w, 4);
            port.WaitReadable(0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(port.Close(), 1);
        EXPECT_EQ(port.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
        pty.Write("pong", 50);
        pty.ReadSome(0);
    }
    done.store(true);
    worker.join();
    EXPECT_EQ(port.Close(), 1);
}

// The far end of the link goes away (here the master of the pseudo-terminal closes; an
// unplugged USB adapter hangs up the same way): whichever call comes first says so, and the
// port keeps saying so until it is closed. A quiet link is not a lost one.
TEST(SerialLink, FarEndClosingIsALostLink)
{
    const std::pair<const char*, std::function<void(CSerial&)>> cases[] = {
        {"read", [](CSerial& port) {
             char buf[16];
             EXPECT_EQ(port.Read(buf, sizeof buf), 0);
         }},
        {"write", [](CSerial& port) { EXPECT_EQ(port.Write("SOH", 3), 0); }},
        {"wait for input", [](CSerial& port) { EXPECT_FALSE(port.WaitReadable(60000)); }},
    };
    for (const auto& [name, firstCall] : cases) {
        SCOPED_TRACE(name);
        auto pty = std::make_unique<CPty>();
        ASSERT_TRUE(pty->Valid());
        CSerial port;
        ASSERT_EQ(port.Open(pty->SlavePath(), 115200, 8, 0, 0), 1);
        char buf[16];
        EXPECT_EQ(port.Read(buf, sizeof buf), 0);
        EXPECT_FALSE(port.WaitReadable(0));
        EXPECT_FALSE(port.LinkLost());

        pty.reset();
        firstCall(port);
        EXPECT_TRUE(port.LinkLost());
        EXPECT_EQ(port.Read(buf, sizeof buf), 0);
        EXPECT_EQ(port.Write("x", 1), 0);
        EXPECT_TRUE(port.LinkLost());
        EXPECT_EQ(port.IsOpen(), 1);

        EXPECT_EQ(port.Close(), 1);
        EXPECT_FALSE(port.LinkLost());
    }

    // Opened again on a live link, the port starts afresh.
    OpenLink link;
    ASSERT_TRUE(link.Open());
    EXPECT_FALSE(link.port.LinkLost());
}

}  // namespace

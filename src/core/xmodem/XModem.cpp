#include "xmodem/XModem.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr unsigned char kSoh = 0x01;
constexpr unsigned char kEnq = 0x05;
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kSyn = 0x16;
constexpr unsigned char kCan = 0x18;

constexpr unsigned kAckUnit = 4096;   // bytes counted for each ACK
constexpr unsigned kEnqUnit = 2112;   // bytes counted for each ENQ (one NAND page with spare)

constexpr int kBannerReadSize = 512;
constexpr std::size_t kBannerAccumulator = 512;

const char kSynTimeout[] = "->CMD SYN 超时!\r\n";
const char kBanner[] = "U-Boot";
const char kWakeUp[] = "YYYYYYYY";

}  // namespace

CXModem::CXModem(CSerial& port, CMsg& sink, XModemTiming timing)
    : port_(port), sink_(sink), timing_(timing)
{
}

CXModem::~CXModem() = default;

bool CXModem::Pause(int ms)
{
    std::unique_lock lock(pauseLock_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return !pauseWake_.wait_until(lock, until, [this] { return stop_.load(); });
}

int CXModem::Poll(unsigned char (&buf)[kCommandReadSize])
{
    if (stop_.load() || !Pause(timing_.commandPollMs))
        return -1;
    return port_.Read(buf, kCommandReadSize);
}

void CXModem::ReportProgress(int counter, unsigned unit)
{
    const std::uint64_t done = static_cast<std::uint64_t>(counter) * unit;
    const std::uint32_t shown = done > std::numeric_limits<std::uint32_t>::max()
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(done);
    const int total = transferSize_.load();
    sink_.ShowProgress(shown, total > 0 ? static_cast<std::uint32_t>(total) : 0u);
}

int CXModem::SendCommand(const std::string& line)
{
    if (stop_.load())
        return 0;
    unsigned char buf[kCommandReadSize];
    // What the board printed since the last operation is not part of this command.
    port_.Read(buf, kCommandReadSize);
    if (line.empty())
        return -1;

    cancel_.store(0);
    int counter = 0;
    const unsigned char soh = kSoh;
    WriteToBoard(&soh, 1);

    // Request phase: the board answers SOH with SYN.
    bool ready = false;
    for (int poll = 0; poll < timing_.requestPolls; ++poll) {
        if (cancel_.load())
            return 0;
        const int n = Poll(buf);
        if (n < 0)
            return 0;
        if (n == 0)
            continue;
        ready = std::memchr(buf, kSyn, static_cast<std::size_t>(n)) != nullptr;
        if (ready)
            break;   // the whole read is dropped, before and after the SYN
        if (stop_.load())
            return 0;
        sink_.AppendLog(std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
    }
    if (stop_.load())
        return 0;
    if (!ready) {
        sink_.AppendLog(kSynTimeout);
        return 0;
    }

    WriteToBoard(line.data(), static_cast<int>(line.size()));

    // Command phase: output and progress bytes until SYN (done) or CAN (failed); only a
    // progress byte restarts the budget.
    int polls = 0;
    while (polls < timing_.commandPolls) {
        ++polls;
        const int n = Poll(buf);
        if (n < 0)
            return 0;
        if (n == 0)
            continue;
        if (cancel_.load() || stop_.load())
            return 0;
        std::string text;
        bool finished = false;
        for (int i = 0; i < n && !finished; ++i) {
            switch (buf[i]) {
            case kAck:
            case kEnq:
                polls = 0;
                ++counter;
                if (stop_.load())
                    return 0;
                ReportProgress(counter, buf[i] == kAck ? kAckUnit : kEnqUnit);
                break;
            case kSyn:
                finished = true;
                break;
            case kCan:
                return -1;
            default:
                text.push_back(static_cast<char>(buf[i]));
                break;
            }
        }
        if (finished)
            return 1;
        if (stop_.load())
            return 0;
        if (!text.empty())
            sink_.AppendLog(text);
    }
    return 0;
}

int CXModem::WaitBootBanner()
{
    cancel_.store(0);
    std::string seen;
    seen.reserve(kBannerAccumulator);
    unsigned char buf[kBannerReadSize];
    bool found = false;
    for (int poll = 0; poll < timing_.bannerPolls; ++poll) {
        if (stop_.load() || cancel_.load())
            return 0;
        WriteToBoard(kWakeUp, static_cast<int>(sizeof kWakeUp - 1));
        const int n = port_.Read(buf, kBannerReadSize);
        if (n > 0) {
            if (seen.size() + static_cast<std::size_t>(n) >= kBannerAccumulator)
                seen.clear();   // full: start over, and these bytes are lost too
            else
                seen.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
        if (seen.find(kBanner) != std::string::npos) {
            found = true;
            break;
        }
        if (!Pause(timing_.bannerPollMs))
            return 0;
    }
    if (!found)
        return -1;

    const char cr = '\r';
    if (stop_.load())
        return 0;
    WriteToBoard(&cr, 1);
    if (!Pause(timing_.afterBannerMs))
        return 0;
    WriteToBoard(&cr, 1);
    return 1;
}

void CXModem::SetTransferSize(int bytes)
{
    transferSize_.store(bytes);
}

void CXModem::Cancel()
{
    cancel_.store(1);
}

int CXModem::WriteToBoard(const void* data, int count)
{
    {
        std::lock_guard lock(writeLock_);
        if (stop_.load())
            return 0;
        writing_ = true;
    }
    // A stop ends the write where it stands: no byte of it goes out after the request.
    const int written = port_.Write(data, count, stop_);
    {
        std::lock_guard lock(writeLock_);
        writing_ = false;
    }
    writeDone_.notify_all();
    return written;
}

void CXModem::RequestStop()
{
    {
        // No write begins after this, and one under way is woken and ends before the next
        // piece of it: once this returns, nothing more reaches the board.
        std::unique_lock lock(writeLock_);
        stop_.store(true);
        while (writing_) {
            port_.WakeWriters();
            writeDone_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !writing_; });
        }
    }
    // Taking the lock orders the store before a pausing thread's next look at the flag.
    { std::lock_guard lock(pauseLock_); }
    pauseWake_.notify_all();
}

void CXModem::ClearStop()
{
    stop_.store(false);
}

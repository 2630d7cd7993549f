#include "xmodem/XModem.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point After(int ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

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
const char kLinkLost[] = "->串口连接中断（串口设备已关闭或被拔出），请检查串口线后重新下载\r\n";
const char kBoardRestarted[] = "->RTU在执行命令时重新启动，请检查RTU电源后重新下载\r\n";
const char kBanner[] = "U-Boot";
constexpr std::size_t kBannerLength = sizeof kBanner - 1;
const char kWakeUp[] = "YYYYYYYY";

bool IsHandshakeByte(unsigned char c)
{
    return c == kSoh || c == kEnq || c == kAck || c == kSyn || c == kCan;
}

// The text of a read without the handshake's control and progress bytes.
std::string WithoutHandshakeBytes(const unsigned char* bytes, std::size_t count)
{
    std::string text;
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!IsHandshakeByte(bytes[i]))
            text.push_back(static_cast<char>(bytes[i]));
    }
    return text;
}

// Notices the boot banner of a board that restarted in the middle of a command: "U-Boot" at
// the start of a line of its output, other than the prompt "U-Boot>", also when the banner
// comes split over several reads. The start of the output counts as a line start.
class RestartWatch {
public:
    // True when the text, with what came before it, holds the banner.
    bool Feed(std::string_view text)
    {
        std::string window = tail_;
        window.append(text);
        for (std::size_t p = window.find(kBanner, 1); p != std::string::npos;
             p = window.find(kBanner, p + 1)) {
            const char before = window[p - 1];
            if (before != '\n' && before != '\r')
                continue;
            if (p + kBannerLength >= window.size())
                break;   // what follows decides; it comes with the next read
            if (window[p + kBannerLength] != '>')
                return true;
        }
        // Enough to decide on a banner that begins in this text and ends in the next one.
        const std::size_t keep = kBannerLength + 1;
        tail_ = window.size() > keep ? window.substr(window.size() - keep) : window;
        return false;
    }

private:
    std::string tail_ = "\n";
};

}  // namespace

CXModem::CXModem(CSerial& port, CMsg& sink, XModemTiming timing)
    : port_(port), sink_(sink), timing_(timing)
{
}

CXModem::~CXModem() = default;

bool CXModem::Pause(int ms)
{
    const auto until = After(ms);
    return Pause(ms, until);
}

bool CXModem::Pause(int ms, Clock::time_point deadline)
{
    std::unique_lock lock(pauseLock_);
    const auto until = std::min(After(ms), deadline);
    return !pauseWake_.wait_until(lock, until, [this] { return stop_.load(); });
}

int CXModem::Poll(unsigned char (&buf)[kCommandReadSize], Clock::time_point deadline)
{
    if (stop_.load() || !Pause(timing_.commandPollMs, deadline))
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
    {
        std::lock_guard lock(outputLock_);
        output_.clear();
    }
    logAtLineStart_ = true;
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
    RestartWatch requestWatch;
    const auto requestDeadline = After(timing_.requestWaitMs);
    while (Clock::now() < requestDeadline) {
        if (cancel_.load())
            return 0;
        const int n = Poll(buf, requestDeadline);
        if (n < 0)
            return 0;
        if (n == 0) {
            if (port_.LinkLost()) {
                LogCause(kLinkLost);
                return 0;
            }
            continue;
        }
        const auto* syn = static_cast<const unsigned char*>(std::memchr(buf, kSyn, static_cast<std::size_t>(n)));
        ready = syn != nullptr;
        const std::size_t before = ready ? static_cast<std::size_t>(syn - buf) : static_cast<std::size_t>(n);
        const std::string text = WithoutHandshakeBytes(buf, before);
        KeepOutput(text);
        if (ready)
            break;   // the whole read is dropped from the log, before and after the SYN
        if (stop_.load())
            return 0;
        LogBoardText(std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
        if (requestWatch.Feed(text)) {
            LogCause(kBoardRestarted);
            return 0;
        }
    }
    if (stop_.load())
        return 0;
    if (!ready) {
        sink_.AppendLog(kSynTimeout);
        return 0;
    }

    WriteToBoard(line.data(), static_cast<int>(line.size()));

    // Command phase: output and progress bytes until SYN (done) or CAN (failed); only a
    // progress byte restarts the budget. A lost link or the banner of a restarted board ends
    // it at once.
    RestartWatch commandWatch;
    auto idleDeadline = After(timing_.commandIdleMs);
    while (Clock::now() < idleDeadline) {
        const int n = Poll(buf, idleDeadline);
        if (n < 0)
            return 0;
        if (n == 0) {
            if (port_.LinkLost()) {
                LogCause(kLinkLost);
                return 0;
            }
            continue;
        }
        if (cancel_.load() || stop_.load())
            return 0;
        std::string text;
        bool finished = false;
        for (int i = 0; i < n && !finished; ++i) {
            switch (buf[i]) {
            case kAck:
            case kEnq:
                idleDeadline = After(timing_.commandIdleMs);
                ++counter;
                if (stop_.load())
                    return 0;
                ReportProgress(counter, buf[i] == kAck ? kAckUnit : kEnqUnit);
                break;
            case kSyn:
                finished = true;
                break;
            case kCan:
                KeepOutput(text);
                return -1;
            default:
                text.push_back(static_cast<char>(buf[i]));
                break;
            }
        }
        KeepOutput(text);
        if (finished)
            return 1;
        if (stop_.load())
            return 0;
        if (!text.empty()) {
            LogBoardText(text);
            if (commandWatch.Feed(text)) {
                LogCause(kBoardRestarted);
                return 0;
            }
        }
    }
    return 0;
}

int CXModem::WaitBootBanner()
{
    cancel_.store(0);
    logAtLineStart_ = true;
    std::string seen;
    seen.reserve(kBannerAccumulator);
    unsigned char buf[kBannerReadSize];
    bool found = false;
    const auto deadline = After(timing_.bannerWaitMs);
    while (Clock::now() < deadline) {
        if (stop_.load() || cancel_.load())
            return 0;
        WriteToBoard(kWakeUp, static_cast<int>(sizeof kWakeUp - 1));
        const int n = port_.Read(buf, kBannerReadSize);
        if (n > 0) {
            if (seen.size() + static_cast<std::size_t>(n) >= kBannerAccumulator)
                seen.clear();   // full: start over, and these bytes are lost too
            else
                seen.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        } else if (port_.LinkLost()) {
            LogCause(kLinkLost);
            return stop_.load() ? 0 : -1;
        }
        if (seen.find(kBanner) != std::string::npos) {
            found = true;
            break;
        }
        if (!Pause(timing_.bannerPollMs, deadline))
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

std::string CXModem::LastCommandOutput() const
{
    std::lock_guard lock(outputLock_);
    return output_;
}

void CXModem::KeepOutput(std::string_view text)
{
    if (text.empty())
        return;
    std::lock_guard lock(outputLock_);
    if (text.size() >= kCommandOutputKept) {
        output_.assign(text.substr(text.size() - kCommandOutputKept));
        return;
    }
    const std::size_t total = output_.size() + text.size();
    if (total > kCommandOutputKept)
        output_.erase(0, total - kCommandOutputKept);
    output_.append(text);
}

void CXModem::LogBoardText(const std::string& text)
{
    if (text.empty())
        return;
    sink_.AppendLog(text);
    logAtLineStart_ = text.back() == '\n';
}

void CXModem::LogCause(const char* line)
{
    if (stop_.load())
        return;
    sink_.AppendLog(logAtLineStart_ ? std::string(line) : "\r\n" + std::string(line));
    logAtLineStart_ = true;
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

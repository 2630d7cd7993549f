/*
 * Shared half of a boot-ROM monitor link. It builds the command texts, opens and greets the tty,
 * and carries word reads and writes, block writes and runs over bounded sends and byte reads.
 * WriteBlock cuts data into pieces for the flavour's WritePiece. Go reads the command word, starts
 * the run and hands its complement to the flavour's WaitRun. Each read waits until its deadline or
 * a lost link, and an abortable wait also ends on the shared abort flag.
 */
#include "samba/MonitorLink.h"

#include "hmsg/Trace.h"

#include <cstdio>

std::string MonitorCommand(char letter, std::uint32_t address)
{
    char text[24];
    std::snprintf(text, sizeof text, "%c%X#", letter, static_cast<unsigned>(address));
    return text;
}

std::string MonitorCommand(char letter, std::uint32_t address, std::uint32_t value)
{
    char text[32];
    // For example 'W', 0x20000000, 0x12 gives "W20000000,12#": hex without leading zeros, at most
    // 20 characters with the terminator.
    std::snprintf(text, sizeof text, "%c%X,%X#", letter, static_cast<unsigned>(address),
                  static_cast<unsigned>(value));
    return text;
}

CMonitorLink::CMonitorLink(MonitorTiming timing, const std::atomic<bool>& abort)
    : timing_(timing), abort_(abort)
{
}

CMonitorLink::~CMonitorLink() = default;

int CMonitorLink::Open(const std::string& portName)
{
    if (serial_.Open(portName, 115200, 8, 0, 0) != 1)
        return 0;
    // "#" ends whatever a terminal left half typed; an interactive monitor answers it with
    // its prompt, which is not ours. Then "N#": the answer is "\n\r".
    if (SendText("#", false) != SambaError::kOk) {
        serial_.Close();
        return 0;
    }
    const auto prompt = After(timing_.promptMs);
    // Reads until '>' or until promptMs has passed. Running out is not an error, since a
    // non-interactive monitor prints no prompt.
    for (std::uint8_t byte = 0; byte != '>' && ReadByte(byte, prompt, false) == SambaError::kOk;) {
    }
    Drain();
    if (SendText("N#", false) != SambaError::kOk) {
        serial_.Close();
        return 0;
    }
    const auto deadline = After(timing_.connectMs);
    std::uint8_t previous = 0;
    std::uint8_t byte = 0;
    // Only '\n' followed by '\r' counts. A silent target lets connectMs run out, and the port
    // still counts as open.
    while (ReadByte(byte, deadline, false) == SambaError::kOk) {
        if (previous == '\n' && byte == '\r') {
            answered_ = true;
            break;
        }
        previous = byte;
    }
    if (!answered_)
        Trace("samba: no answer to N# on " + portName);
    return 1;
}

void CMonitorLink::Close()
{
    serial_.Close();
}

std::int32_t CMonitorLink::Send(std::span<const std::uint8_t> bytes, bool abortable)
{
    if (abortable && abort_.load())
        return SambaError::kAborted;
    if (bytes.empty())
        return SambaError::kOk;
    const int count = static_cast<int>(bytes.size());
    const int sent = abortable ? serial_.Write(bytes.data(), count, abort_) : serial_.Write(bytes.data(), count);
    if (sent == count)
        return SambaError::kOk;
    // On a short write an abort is reported first, then a closed or lost port, and only otherwise
    // a plain write failure.
    if (abortable && abort_.load())
        return SambaError::kAborted;
    if (serial_.IsOpen() != 1 || serial_.LinkLost())
        return SambaError::kLinkLost;
    return SambaError::kWriteFailed;
}

std::int32_t CMonitorLink::SendText(const std::string& text, bool abortable)
{
    return Send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                abortable);
}

std::int32_t CMonitorLink::ReadByte(std::uint8_t& byte, Clock::time_point deadline, bool abortable)
{
    for (;;) {
        if (abortable && abort_.load())
            return SambaError::kAborted;
        if (serial_.Read(&byte, 1) == 1)
            return SambaError::kOk;
        if (serial_.IsOpen() != 1 || serial_.LinkLost())
            return SambaError::kLinkLost;
        // Rounded up, so that 0.4 ms left still gives a 1 ms wait rather than an early kNoAnswer.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return SambaError::kNoAnswer;
        // Short slices, so that an abort is seen soon even while nothing comes.
        serial_.WaitReadable(static_cast<int>(left < 50 ? left : 50));
    }
}

void CMonitorLink::Drain()
{
    std::uint8_t buffer[256];
    // At most 1024 reads of 256 bytes, so a target that keeps talking cannot hold Drain forever.
    for (int i = 0; i < 1024 && serial_.Read(buffer, sizeof buffer) > 0; ++i) {
    }
}

std::int32_t CMonitorLink::WriteWord(std::uint32_t address, std::uint32_t value)
{
    return SendText(MonitorCommand('W', address, value));
}

std::int32_t CMonitorLink::ReadWordUntil(std::uint32_t address, std::uint32_t& value, Clock::time_point deadline)
{
    Drain();
    std::int32_t error = SendText(MonitorCommand('w', address, 4));
    std::uint32_t word = 0;
    // The four answer bytes come least significant first: 78 56 34 12 gives 0x12345678. On any
    // error, value is left untouched.
    for (int i = 0; i < 4 && error == SambaError::kOk; ++i) {
        std::uint8_t byte = 0;
        error = ReadByte(byte, deadline);
        word |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    if (error == SambaError::kOk)
        value = word;
    return error;
}

std::int32_t CMonitorLink::ReadWord(std::uint32_t address, std::uint32_t& value)
{
    return ReadWordUntil(address, value, After(timing_.replyMs));
}

std::int32_t CMonitorLink::WriteBlock(std::uint32_t address, std::span<const std::uint8_t> data)
{
    // The range must end within 4 GiB: at 0xFFFFFF00, up to 0x100 bytes pass and 0x101 do not.
    if (data.size() > 0x100000000ULL - address)
        return SambaError::kBadArgument;
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kMaxPiece, data.size() - done);
        // For example 70000 bytes go as pieces of 32768, 32768 and 4464 bytes, at address, +0x8000
        // and +0x10000.
        const std::int32_t error =
            WritePiece(address + static_cast<std::uint32_t>(done), data.subspan(done, n));
        if (error != SambaError::kOk)
            return error;
        done += n;
    }
    return SambaError::kOk;
}

std::int32_t CMonitorLink::Go(std::uint32_t address)
{
    std::uint32_t command = 0;
    std::int32_t error = ReadWord(address + 4, command);
    if (error != SambaError::kOk)
        return error;
    Drain();
    error = SendText(MonitorCommand('G', address));
    if (error != SambaError::kOk)
        return error;
    // The run's end must show in the complement: a command word of 0x12 must read 0xFFFFFFED after
    // the run.
    return WaitRun(address, ~command);
}

// One link to the processor's boot-ROM monitor on a tty: the debug UART or the USB CDC
// device. The monitor's non-interactive commands: W (write a word), w (read a word), S (write
// a block), G (run code). The two flavours differ in how a block goes (XMODEM-CRC on the
// UART, raw on USB) and in how the end of an applet run shows (a 0x06 on the UART, the
// command word polled on USB): CUartMonitorLink and CUsbMonitorLink.
//
// Every wait is bounded: a wait that runs out is an error value, never a guess.
#pragma once

#include "serial/Serial.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

// Error values of the monitor link and of the automation object's calls; 0 is success.
namespace SambaError {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kBadHandle = 1;   // no open link has this handle
inline constexpr std::int32_t kNoAnswer = 2;    // a bounded wait for the target ran out
inline constexpr std::int32_t kLinkLost = 3;    // the device went away or the port was closed
inline constexpr std::int32_t kWriteFailed = 4; // the tty did not take the bytes within its bound
inline constexpr std::int32_t kCancelled = 5;   // the target cancelled a block transfer (CAN)
inline constexpr std::int32_t kRejected = 6;    // a block refused (NAK) every time it was sent
inline constexpr std::int32_t kNotFinished = 7; // after a run the command word does not hold ~cmd
inline constexpr std::int32_t kAborted = 8;     // the call was ended from outside (shutdown)
inline constexpr std::int32_t kBadArgument = 9; // no buffer, or an address range past 4 GiB
} // namespace SambaError

// Bounds of the link's waits, in milliseconds.
struct MonitorTiming {
    int promptMs = 100;    // for the prompt an interactive monitor prints after "#"
    int connectMs = 300;   // for the monitor's "\n\r" after "N#" (a silent board still links)
    int replyMs = 1000;    // a word read, the 'C' before a block, the answer to each block
    int goMs = 30000;      // one applet run: long enough for a NAND erase
    int pollMs = 2;        // USB: pause between two reads of the command word during a run
    int blockTries = 10;   // sends of one XMODEM block (the first and the resends after NAK)
};

class CMonitorLink {
public:
    // The monitor takes at most this much in one block write; larger writes are split.
    static constexpr std::size_t kMaxPiece = 32 * 1024;

    // abort: when it becomes true every wait ends at once with SambaError::kAborted.
    CMonitorLink(MonitorTiming timing, const std::atomic<bool>& abort);
    CMonitorLink(const CMonitorLink&) = delete;
    CMonitorLink& operator=(const CMonitorLink&) = delete;
    virtual ~CMonitorLink();

    // Opens the tty (115200 8N1, raw, exclusive), sends "#" (its prompt, if any, is dropped)
    // and then "N#" (non-interactive mode). 1 when the port is open, whether or not the monitor has answered yet (a board
    // that is not powered shows at the first read); 0 when the port cannot be opened.
    int Open(const std::string& portName);
    void Close();
    // True when the monitor answered "N#" with "\n\r" during Open.
    bool Answered() const { return answered_; }

    std::int32_t WriteWord(std::uint32_t address, std::uint32_t value);
    std::int32_t ReadWord(std::uint32_t address, std::uint32_t& value);
    // Splits data into pieces of at most kMaxPiece bytes, one S command each.
    std::int32_t WriteBlock(std::uint32_t address, std::span<const std::uint8_t> data);
    // Runs the applet at address and returns when it has finished: the command word
    // (address + 4) is read first, and after the run it must hold its complement.
    std::int32_t Go(std::uint32_t address);

    // Wakes a write that waits for room in the tty, so that it sees the abort flag.
    void WakeWriters() { serial_.WakeWriters(); }

protected:
    using Clock = std::chrono::steady_clock;

    // One S command with its data.
    virtual std::int32_t WritePiece(std::uint32_t address, std::span<const std::uint8_t> data) = 0;
    // Waits for the end of the run started by G; done is the command word's value then.
    virtual std::int32_t WaitRun(std::uint32_t address, std::uint32_t done) = 0;

    // abortable: false for the short, bounded exchange of Open, which an abort does not cut
    // (a link that opens is then closed by its owner, whatever the abort).
    std::int32_t Send(std::span<const std::uint8_t> bytes, bool abortable = true);
    std::int32_t SendText(const std::string& text, bool abortable = true);
    // One byte from the target, waiting until deadline.
    std::int32_t ReadByte(std::uint8_t& byte, Clock::time_point deadline, bool abortable = true);
    // A word read ("w" command) whose answer may take until deadline.
    std::int32_t ReadWordUntil(std::uint32_t address, std::uint32_t& value, Clock::time_point deadline);
    // Drops what the target sent and nobody read (a late answer, text of an applet).
    void Drain();
    Clock::time_point After(int ms) const { return Clock::now() + std::chrono::milliseconds(ms); }

    MonitorTiming timing_;
    const std::atomic<bool>& abort_;
    CSerial serial_;

private:
    bool answered_ = false;
};

// The hexadecimal command texts of the monitor.
std::string MonitorCommand(char letter, std::uint32_t address);
std::string MonitorCommand(char letter, std::uint32_t address, std::uint32_t value);

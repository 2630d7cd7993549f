// The command dialogue with the board's boot loader over the serial console: SOH, wait for
// SYN, the command line, then the board's output with progress bytes until SYN (done) or
// CAN (failed). Also waits for the boot banner after power-up.
#pragma once

#include "hmsg/Msg.h"
#include "serial/Serial.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

// Pacing of the dialogue. The station uses the defaults; tests shorten them. Every wait is a
// deadline on the steady clock: a busy machine makes the polls fewer, never the wait longer.
struct XModemTiming {
    int commandPollMs = 100;       // pause before each read while a command runs
    int requestWaitMs = 10000;     // wait for the SYN that answers SOH
    int commandIdleMs = 600000;    // a command ends after this long without progress byte or SYN
    int bannerWaitMs = 18000;      // wait for "U-Boot"
    int bannerPollMs = 1;          // pause between banner polls
    int afterBannerMs = 1000;      // pause between the two carriage returns after the banner
};

class CXModem {
public:
    CXModem(CSerial& port, CMsg& sink, XModemTiming timing = {});
    CXModem(const CXModem&) = delete;
    CXModem& operator=(const CXModem&) = delete;
    virtual ~CXModem();

    // 1 finished; 0 cancelled, stopped, no SYN to the request, no progress in time, the
    // link lost or the board restarted; -1 empty line or CAN from the board.
    // A lost link (the device hung up or failed) and a board that restarts (its boot banner
    // at the start of a line of its output) end the command at once with a line that names
    // the cause; silence alone waits out the deadlines.
    int SendCommand(const std::string& line);
    // 1 banner seen; 0 cancelled or stopped; -1 not seen in time, or the link lost (said in
    // the log at once).
    int WaitBootBanner();
    void SetTransferSize(int bytes);
    void Cancel();

    // The board's text during the last SendCommand (progress and control bytes left out), the
    // last 4096 bytes at most. Read by the job's own thread after SendCommand returns.
    // What the board said after the SOH up to the SYN that let the line in, then the
    // command's output up to the SYN or CAN that ended it; bytes after those in the same
    // read are not part of it.
    std::string LastCommandOutput() const;
    static constexpr std::size_t kCommandOutputKept = 4096;

    // A stop request that stays set until ClearStop: every polling loop sees it within one
    // poll (empty polls included) and the running operation returns 0 without logging more.
    // A write under way ends where it stands; once RequestStop returns nothing more is
    // written to the port.
    void RequestStop();
    void ClearStop();
    bool StopRequested() const { return stop_.load(); }

private:
    // Waits ms, or less when a stop is requested; false when stopped.
    bool Pause(int ms);
    // The same, but never past the deadline.
    bool Pause(int ms, std::chrono::steady_clock::time_point deadline);
    // Writes to the port unless a stop was requested; RequestStop ends a write under way.
    int WriteToBoard(const void* data, int count);
    static constexpr int kCommandReadSize = 1024;
    // One poll of a command: the pause (never past the deadline), then a read that does not
    // wait. The byte count, or -1 when a stop came first.
    int Poll(unsigned char (&buf)[kCommandReadSize], std::chrono::steady_clock::time_point deadline);
    // Reports the progress counter in units of the progress byte just seen.
    void ReportProgress(int counter, unsigned unit);
    // Adds the board's text to LastCommandOutput, keeping the last kCommandOutputKept bytes.
    void KeepOutput(std::string_view text);
    // Logs the board's text of one read; remembers whether the log now stands at a line start.
    void LogBoardText(const std::string& text);
    // Logs why the operation ends early (on a line of its own), unless a stop was requested.
    void LogCause(const char* line);

    // Whether the log stands at the start of a line, as far as this dialogue wrote it.
    bool logAtLineStart_ = true;   // the operation's own thread only
    mutable std::mutex outputLock_;
    std::string output_;   // guarded by outputLock_

    CSerial& port_;
    CMsg& sink_;
    XModemTiming timing_;
    std::atomic<int> transferSize_{0};
    std::atomic<int> cancel_{0};
    std::atomic<bool> stop_{false};
    std::mutex writeLock_;
    std::condition_variable writeDone_;
    bool writing_ = false; // guarded by writeLock_
    std::mutex pauseLock_;
    std::condition_variable pauseWake_;
};

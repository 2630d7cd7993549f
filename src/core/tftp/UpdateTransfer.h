// The program-update transfer: pushes a program file to a running RTU's TFTP server with a
// write request and 512-byte blocks, on a thread of its own. The update dialog and
// `kelvane-cli update` share it: they set the target and the file text, start it, read the
// progress while it runs and show its message when it has ended. One transfer at a time.
#pragma once

#include "config/Config.h"
#include "tftp/WakeEvent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class CUpdateTransfer {
public:
    static constexpr const char* kDefaultTarget = "192.168.100.75";
    static constexpr const char* kDefaultFile = "bin\\sam_rtu.bin";
    static constexpr const char* kSuccess = "更新程序成功！";
    static constexpr std::size_t kMaxTarget = 127;
    static constexpr std::size_t kMaxFileText = 255;
    static constexpr unsigned short kDefaultPort = 69;

    CUpdateTransfer();
    CUpdateTransfer(const CUpdateTransfer&) = delete;
    CUpdateTransfer& operator=(const CUpdateTransfer&) = delete;
    ~CUpdateTransfer(); // cancels a running transfer and waits for it

    // The RTU: dotted IPv4 address or host name, optionally followed by ":port" (default 69).
    CSharedString& Target() { return target_; }
    // The file to send: absolute, or relative to the program directory.
    CSharedString& FileText() { return fileText_; }

    // Starts a transfer with the current target and file text. 1 started; 0 refused
    // because a transfer is still running.
    int Start();
    int IsRunning() const { return running_.load() ? 1 : 0; }
    // Percent of the file sent, 0 to 100; keeps its value between transfers.
    int Progress() const { return progress_.load(); }
    // Waits up to timeout for the running transfer to end; true when none runs.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Asks a running transfer to end at once and waits for it.
    void Cancel();

    // The last finished transfer: 1 success, 0 failure, -1 none finished yet (or running).
    int Result() const;
    // Its message for the operator: kSuccess or what went wrong.
    std::string Message() const;

    // The acknowledgement waits. Each packet goes again when its acknowledgement has not come
    // within resendAfter: a DATA block at most `resends` times more, the WRQ and the last
    // block until longWait has passed (an RTU may erase its flash before it acknowledges
    // the WRQ, and program it before it acknowledges the last block).
    struct Timing {
        std::chrono::milliseconds resendAfter{5000};
        unsigned resends = 5;
        std::chrono::milliseconds longWait{50000};
    };
    void SetTiming(const Timing& timing);
    // How many times a packet goes at most, and how long its acknowledgement is awaited in
    // all: `longWait` for the WRQ and the last block.
    static unsigned Sends(const Timing& timing, bool longWait);
    static std::chrono::milliseconds Patience(const Timing& timing, bool longWait);

    // The name sent to the RTU: the file text after its last separator.
    static std::string SentName(const std::string& fileText);
    // Splits "host[:port]"; 0 when the port is not a number from 1 to 65535.
    static int SplitTarget(const std::string& target, std::string& host, unsigned short& port);

private:
    void Run(std::string target, std::string fileText);
    int Transfer(const std::string& target, const std::string& fileText, std::string& message);
    void Finish(int result, std::string message);

    CSharedString target_{kDefaultTarget};
    CSharedString fileText_{kDefaultFile};
    std::atomic<int> progress_{0};
    std::atomic<bool> running_{false};
    std::atomic<int> stop_{0};
    std::atomic<long long> resendAfterMs_{5000};
    std::atomic<unsigned> resends_{5};
    std::atomic<long long> longWaitMs_{50000};
    CWakeEvent wake_;

    std::mutex control_; // Start, Cancel and the thread handle
    std::thread thread_;

    mutable std::mutex resultLock_;
    std::condition_variable doneCv_;
    int result_ = -1;
    std::string message_;
};

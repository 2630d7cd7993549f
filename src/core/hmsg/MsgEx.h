// The main window's message sink: log text, the progress pane's text and bar, the engine's
// busy state, job ends and message boxes all reach the front end as events (SinkEvents.h).
// The sink keeps the state itself (its count of the console text, the pane text, the busy
// flags) and queues each event while it holds its lock; a delivery thread of its own hands
// the events to the listener in order, outside the lock, so no caller ever waits for a
// front end and no front end is called while the core holds a lock.
#pragma once

#include "hmsg/Msg.h"
#include "hmsg/SinkEvents.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CMsgEx : public CMsg {
public:
    CMsgEx();
    // Delivers what is still queued, then ends the delivery thread.
    ~CMsgEx() override;

    // The front end's listener (nullptr: none; events are then dropped). The events queued
    // before the call still go to the previous listener: when Listen returns, it is called no
    // more. A listener stays alive until then, or until the sink is gone. Not to be called
    // from inside a listener's call.
    void Listen(ISinkEvents* events);
    // For a front end that has only a progress pane and a console: binds them as the listener
    // (nullptr for both: none) and sets the console's fixed-pitch font. Busy changes, job ends
    // and message boxes then go nowhere.
    void AttachToMainWindow(IProgressPane* pane, IConsoleControl* console);

    void ShowStatus(const std::string& text) override;
    void AppendLog(const std::string& text) override;
    void ShowProgress(std::uint32_t done, std::uint32_t total) override;
    // A message box for the operator (refused commands).
    void RequestMessageBox(const std::string& text);
    // A job ended with result (1 finished, 0 failed, -1 stopped).
    void ReportJobEnded(int result);

    // Busy state of the download engine: both flags are always written together; a change
    // is reported as an event.
    void SetBusy();
    void SetIdle();
    int IsBusy() const { return busy_.load(); }
    int IsBusy2() const { return busy2_.load(); }

    // What the pane shows now, and the sink's count of the console text (for tests).
    std::string LastShownText();
    std::size_t ConsoleCount();

    // Waits until every event reported before the call has been delivered (at most
    // timeoutMs); true when it has. For tests and for a command-line front end before it
    // exits; a window never needs it.
    bool Flush(int timeoutMs = 10000);

private:
    struct Event {
        enum class Kind { Log, Status, Progress, Busy, JobEnded, Box } kind;
        std::string text;
        int value = 0;
    };
    class CControls;

    void SetBusyState(int busy);
    // Queues an event for the listener; the state lock is held.
    void Queue(Event::Kind kind, std::string text, int value);
    void UpdatePaneText();
    void Deliver();
    // Waits, the state lock held by guard, until everything queued is delivered.
    bool WaitDelivered(std::unique_lock<std::mutex>& guard, std::uint64_t upTo, int timeoutMs);

    std::mutex state_;
    std::condition_variable queued_;
    std::condition_variable delivered_;
    std::vector<Event> queue_;
    std::uint64_t queuedCount_ = 0;
    std::uint64_t deliveredCount_ = 0;
    bool quit_ = false;
    bool delivering_ = false; // a batch is being handed to the listener
    int switching_ = 0;       // Listen calls waiting to change the listener
    ISinkEvents* listener_ = nullptr; // non-owning
    std::unique_ptr<CControls> controls_;

    std::string statusText_;
    std::string percentText_;
    std::string lastShown_;
    int lastPercent_ = -1;
    std::atomic<int> busy_{0};
    std::atomic<int> busy2_{0};

    std::thread delivery_; // last: started when everything else exists
};

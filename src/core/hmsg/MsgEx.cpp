/*
 * Turns the sink's reports into events that a thread of its own hands to one listener. Report
 * methods update shared state under state_, append to queue_ and count each event in queuedCount_.
 * Deliver takes the whole queue, calls the listener with the lock released, then adds the batch to
 * deliveredCount_ and wakes waiters. Listen and Flush wait on those counters, and Listen also
 * waits out a running batch before it swaps the listener. AttachToMainWindow builds a CControls
 * listener and owns it through controls_.
 */
#include "hmsg/MsgEx.h"

#include "hmsg/Trace.h"

#include <chrono>

// The listener of AttachToMainWindow: forwards log text to a console control and the pane's
// text and bar to a progress pane.
class CMsgEx::CControls : public ISinkEvents {
public:
    CControls(IProgressPane* pane, IConsoleControl* console) : pane_(pane), console_(console) {}

    void LogAppended(const std::string& text, bool cleared) override
    {
        // Either control may be null; events for a missing one are dropped.
        if (console_ == nullptr)
            return;
        if (cleared)
            console_->Clear();
        console_->AppendAtEnd(text);
    }
    void StatusText(const std::string& text) override
    {
        if (pane_ == nullptr)
            return;
        pane_->SetMessageText(text);
        pane_->Repaint();
    }
    void Progress(int percent) override
    {
        if (pane_ != nullptr)
            pane_->SetPos(percent);
    }
    void BusyChanged(bool) override {}
    void JobEnded(int) override {}
    void MessageBoxRequest(const std::string&) override {}

private:
    IProgressPane* pane_;
    IConsoleControl* console_;
};

CMsgEx::CMsgEx() : delivery_([this] { Deliver(); }) {}

CMsgEx::~CMsgEx()
{
    {
        std::lock_guard guard(state_);
        // Set under the lock so Deliver cannot miss it between checking its predicate and waiting.
        quit_ = true;
    }
    queued_.notify_all();
    // Deliver returns only once the queue is empty, so events queued before destruction still
    // reach the listener before join returns.
    delivery_.join();
}

void CMsgEx::Deliver()
{
    std::unique_lock guard(state_);
    for (;;) {
        // A waiting Listen (switching_ above 0) holds delivery back so the listener changes
        // between batches; on quit the loop still drains what is queued.
        queued_.wait(guard, [this] { return quit_ || (!queue_.empty() && switching_ == 0); });
        if (queue_.empty())
            return; // quit, and everything delivered
        std::vector<Event> batch;
        batch.swap(queue_);
        // The listener is read once per batch; a change made by Listen affects only later batches.
        ISinkEvents* to = listener_;
        delivering_ = true;
        guard.unlock();
        for (const Event& e : batch) {
            // With no listener the batch is dropped but still counted as delivered, so waiters are
            // released.
            if (to == nullptr)
                continue;
            switch (e.kind) {
            case Event::Kind::Log: to->LogAppended(e.text, e.value != 0); break;
            case Event::Kind::Status: to->StatusText(e.text); break;
            case Event::Kind::Progress: to->Progress(e.value); break;
            case Event::Kind::Busy: to->BusyChanged(e.value != 0); break;
            case Event::Kind::JobEnded: to->JobEnded(e.value); break;
            case Event::Kind::Box: to->MessageBoxRequest(e.text); break;
            }
        }
        guard.lock();
        delivering_ = false;
        deliveredCount_ += batch.size();
        delivered_.notify_all();
    }
}

bool CMsgEx::WaitDelivered(std::unique_lock<std::mutex>& guard, std::uint64_t upTo, int timeoutMs)
{
    if (std::this_thread::get_id() == delivery_.get_id())
        return true; // called by a listener: what it could wait for comes after it
    return delivered_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return deliveredCount_ >= upTo; });
}

void CMsgEx::Listen(ISinkEvents* events)
{
    std::unique_lock guard(state_);
    // What was queued for the previous listener reaches it first, and no batch is under way
    // when the listener changes; the delivery thread never blocks on a listener for long, so
    // this wait is short.
    WaitDelivered(guard, queuedCount_, 60000);
    // switching_ keeps Deliver from starting a new batch while this call waits for the current
    // one; the wait is skipped on the delivery thread, whose own batch is the one under way.
    ++switching_;
    if (std::this_thread::get_id() != delivery_.get_id())
        delivered_.wait_for(guard, std::chrono::seconds(60), [this] { return !delivering_; });
    --switching_;
    // Lets Deliver resume, since its predicate checks switching_.
    queued_.notify_all();
    listener_ = events;
    // A new listener starts with an empty console and no pane text or percentage, so the next log,
    // status and progress are all sent.
    consoleCount_ = 0;
    lastShown_.clear();
    lastPercent_ = -1;
    // Destroying the previous CControls is possible here because no batch is under way and later
    // batches use the new listener.
    if (events != controls_.get())
        controls_.reset();
}

void CMsgEx::AttachToMainWindow(IProgressPane* pane, IConsoleControl* console)
{
    if (pane == nullptr && console == nullptr) {
        Listen(nullptr);
        return;
    }
    if (console != nullptr)
        console->SetFixedPitchFont();
    auto controls = std::make_unique<CControls>(pane, console);
    ISinkEvents* listener = controls.get();
    // The new controls are set afterwards directly under the lock, not through Listen, so Listen's
    // reset of controls_ does not destroy them.
    Listen(nullptr); // the previous controls get no more calls
    std::lock_guard guard(state_);
    controls_ = std::move(controls);
    listener_ = listener;
}

void CMsgEx::Queue(Event::Kind kind, std::string text, int value)
{
    // Without a listener nothing is queued or counted.
    if (listener_ == nullptr)
        return;
    queue_.push_back(Event{kind, std::move(text), value});
    ++queuedCount_;
    // Only the first event of an empty queue wakes Deliver; later ones join the batch it will
    // take.
    if (queue_.size() == 1)
        queued_.notify_one();
}

bool CMsgEx::Flush(int timeoutMs)
{
    std::unique_lock guard(state_);
    return WaitDelivered(guard, queuedCount_, timeoutMs);
}

void CMsgEx::AppendLog(const std::string& text)
{
    std::lock_guard guard(state_);
    if (listener_ == nullptr)
        return;
    // The count advances only while a listener exists.
    const bool cleared = CountAppend(consoleCount_, text);
    Queue(Event::Kind::Log, text, cleared ? 1 : 0);
}

void CMsgEx::ShowStatus(const std::string& text)
{
    std::lock_guard guard(state_);
    statusText_ = text;
    UpdatePaneText();
}

void CMsgEx::ShowProgress(std::uint32_t done, std::uint32_t total)
{
    std::lock_guard guard(state_);
    const int p = Percent(done, total);
    // Queued only when the whole percentage changes: 1000 and 1010 of 4096 both give 24 and send
    // one event.
    if (listener_ != nullptr && p != lastPercent_) {
        lastPercent_ = p;
        Queue(Event::Kind::Progress, {}, p);
    }
    percentText_ = std::to_string(p) + "%";
    UpdatePaneText();
}

void CMsgEx::UpdatePaneText()
{
    if (listener_ == nullptr)
        return;
    // Status "abc" at 25% gives "abc(25%)"; before any progress the percent text is empty, giving
    // "abc()".
    std::string s = statusText_ + "(" + percentText_ + ")";
    if (s == lastShown_)
        return;
    lastShown_ = s;
    Queue(Event::Kind::Status, std::move(s), 0);
}

void CMsgEx::RequestMessageBox(const std::string& text)
{
    std::lock_guard guard(state_);
    Queue(Event::Kind::Box, text, 0);
}

void CMsgEx::ReportJobEnded(int result)
{
    std::lock_guard guard(state_);
    Queue(Event::Kind::JobEnded, {}, result);
}

std::string CMsgEx::LastShownText()
{
    std::lock_guard guard(state_);
    return lastShown_;
}

std::size_t CMsgEx::ConsoleCount()
{
    std::lock_guard guard(state_);
    return consoleCount_;
}

void CMsgEx::SetBusyState(int busy)
{
    std::lock_guard guard(state_);
    // A repeated SetBusy or SetIdle queues no event.
    const bool changed = busy2_.load() != busy || busy_.load() != busy;
    busy_.store(busy);
    busy2_.store(busy);
    if (changed)
        Queue(Event::Kind::Busy, {}, busy);
}

void CMsgEx::SetBusy()
{
    SetBusyState(1);
    Trace("此处将按钮变灰\n");
}

void CMsgEx::SetIdle()
{
    SetBusyState(0);
    Trace("此处将恢复按钮状态\n");
}

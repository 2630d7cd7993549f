/*
 * Records each console-control and sink-event call in a text buffer or vectors under one mutex, so
 * that tests can read copies from any thread. Each recording call, except SetFixedPitchFont, first
 * enters a CallGuard that counts overlapping calls. The mutex keeps the data whole either way, so
 * Overlaps measures only whether the callers serialise. The getters take the mutex alone and never
 * count as calls.
 */
#include "MemoryConsole.h"

#include <thread>

// Marks a call as inside the front end; a second call arriving meanwhile is an overlap. The
// yield widens the window so that unserialised callers are caught.
class MemoryConsole::CallGuard {
public:
    explicit CallGuard(MemoryConsole& console) : console_(console)
    {
        // exchange returns the earlier flag, and true means another call is still inside.
        if (console_.inCall_.exchange(true))
            console_.overlaps_.fetch_add(1);
        std::this_thread::yield();
    }
    // The guard is built before the lock and destroyed after it, so the marked window includes the
    // wait for the lock.
    ~CallGuard() { console_.inCall_.store(false); }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    MemoryConsole& console_;
};

void MemoryConsole::Clear()
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    text_.clear();
    clears_.fetch_add(1);
}

void MemoryConsole::AppendAtEnd(const std::string& text)
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    text_ += text;
}

void MemoryConsole::SetFixedPitchFont()
{
    // An atomic store with no guard, so this call is never counted as an overlap.
    fixedPitch_.store(true);
}

void MemoryConsole::LogAppended(const std::string& text, bool cleared)
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    // When cleared is set, "abc" followed by LogAppended("x", true) leaves "x" and adds one clear.
    if (cleared) {
        text_.clear();
        clears_.fetch_add(1);
    }
    text_ += text;
}

void MemoryConsole::StatusText(const std::string& text)
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    paneTexts_.push_back(text);
}

void MemoryConsole::Progress(int percent)
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    positions_.push_back(percent);
}

void MemoryConsole::BusyChanged(bool busy)
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    busy_.push_back(busy);
}

void MemoryConsole::JobEnded(int result)
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    jobEnds_.push_back(result);
}

void MemoryConsole::MessageBoxRequest(const std::string& text)
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    boxes_.push_back(text);
}

std::string MemoryConsole::Text()
{
    std::lock_guard lock(lock_);
    // Returns a copy taken under the lock.
    return text_;
}

std::vector<std::string> MemoryConsole::PaneTexts()
{
    std::lock_guard lock(lock_);
    return paneTexts_;
}

std::vector<int> MemoryConsole::Positions()
{
    std::lock_guard lock(lock_);
    return positions_;
}

std::vector<bool> MemoryConsole::BusyChanges()
{
    std::lock_guard lock(lock_);
    return busy_;
}

std::vector<int> MemoryConsole::JobEnds()
{
    std::lock_guard lock(lock_);
    return jobEnds_;
}

std::vector<std::string> MemoryConsole::Boxes()
{
    std::lock_guard lock(lock_);
    return boxes_;
}

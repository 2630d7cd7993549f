#include "MemoryConsole.h"

#include <thread>

// Marks a call as inside the console; a second call arriving meanwhile is an overlap. The
// yield widens the window so that unserialised callers are caught.
class MemoryConsole::CallGuard {
public:
    explicit CallGuard(MemoryConsole& console) : console_(console)
    {
        if (console_.inCall_.exchange(true))
            console_.overlaps_.fetch_add(1);
        std::this_thread::yield();
    }
    ~CallGuard() { console_.inCall_.store(false); }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    MemoryConsole& console_;
};

std::size_t MemoryConsole::GbkLength(const std::string& utf8)
{
    std::size_t length = 0;
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            length += 1;
        else if ((b & 0xC0u) == 0xC0u)
            length += 2; // the lead byte of a multi-byte character
    }
    return length;
}

std::size_t MemoryConsole::GetTextLength()
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    return length_;
}

void MemoryConsole::Clear()
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    text_.clear();
    length_ = 0;
    clears_.fetch_add(1);
}

void MemoryConsole::AppendAtEnd(const std::string& text)
{
    CallGuard guard(*this);
    std::lock_guard lock(lock_);
    text_ += text;
    length_ += GbkLength(text);
}

void MemoryConsole::SetFixedPitchFont()
{
    fixedPitch_.store(true);
}

void MemoryConsole::SetText(const std::string& text)
{
    std::lock_guard lock(lock_);
    text_ = text;
    length_ = GbkLength(text);
}

std::string MemoryConsole::Text()
{
    std::lock_guard lock(lock_);
    return text_;
}

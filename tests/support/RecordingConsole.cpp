#include "RecordingConsole.h"

void CRecordingConsole::AppendAtEnd(const std::string& text)
{
    {
        std::lock_guard guard(lock_);
        text_ += text;
    }
    cv_.notify_all();
}

std::string CRecordingConsole::Text()
{
    std::lock_guard guard(lock_);
    return text_;
}

bool CRecordingConsole::WaitFor(const std::string& needle, std::size_t from,
                                std::chrono::milliseconds limit)
{
    std::unique_lock lock(lock_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle, from) != std::string::npos; });
}

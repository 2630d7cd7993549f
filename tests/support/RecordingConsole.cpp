/*
 * Every member takes lock_, so sink threads may call in while a test reads copies through Text,
 * Boxes and JobEnds. AppendAtEnd notifies cv_, which WaitFor sleeps on until the needle appears at
 * or after offset from, or until limit passes.
 */
#include "RecordingConsole.h"

void CRecordingConsole::AppendAtEnd(const std::string& text)
{
    {
        std::lock_guard guard(lock_);
        text_ += text;
    }
    // Notifies after the lock is released, so woken waiters can take it at once.
    cv_.notify_all();
}

void CRecordingConsole::LogAppended(const std::string& text, bool)
{
    // The cleared flag is ignored, so text_ keeps the whole log.
    AppendAtEnd(text);
}

void CRecordingConsole::JobEnded(int result)
{
    std::lock_guard guard(lock_);
    jobEnds_.push_back(result);
}

void CRecordingConsole::MessageBoxRequest(const std::string& text)
{
    std::lock_guard guard(lock_);
    boxes_.push_back(text);
}

std::string CRecordingConsole::Text()
{
    std::lock_guard guard(lock_);
    return text_;
}

std::vector<std::string> CRecordingConsole::Boxes()
{
    std::lock_guard guard(lock_);
    return boxes_;
}

std::vector<int> CRecordingConsole::JobEnds()
{
    std::lock_guard guard(lock_);
    return jobEnds_;
}

bool CRecordingConsole::WaitFor(const std::string& needle, std::size_t from,
                                std::chrono::milliseconds limit)
{
    std::unique_lock lock(lock_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle, from) != std::string::npos; });
}

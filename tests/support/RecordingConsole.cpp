#include "RecordingConsole.h"

void CRecordingConsole::AppendAtEnd(const std::string& text)
{
    std::lock_guard guard(lock_);
    text_ += text;
}

std::string CRecordingConsole::Text()
{
    std::lock_guard guard(lock_);
    return text_;
}

// A console control that keeps everything appended to it, whole, for tests that compare the
// log line for line. It reports a length of 0, so the message sink never clears it.
#pragma once

#include "hmsg/Controls.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class CRecordingConsole : public IConsoleControl {
public:
    std::size_t GetTextLength() override { return 0; }
    void Clear() override {}
    void AppendAtEnd(const std::string& text) override;
    std::string Text();
    // Waits (bounded) until the log from offset `from` on contains needle; true when it does.
    bool WaitFor(const std::string& needle, std::size_t from = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::string text_;
};

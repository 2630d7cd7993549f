// A console that keeps everything appended to it, whole, for tests that compare the log line
// for line: it ignores the sink's clearing. It serves a base sink as its console control and
// listens to a main-window sink's events (message boxes and job ends are kept too).
#pragma once

#include "hmsg/Controls.h"
#include "hmsg/SinkEvents.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class CRecordingConsole : public IConsoleControl, public ISinkEvents {
public:
    // IConsoleControl
    void AppendAtEnd(const std::string& text) override;
    // ISinkEvents
    void LogAppended(const std::string& text, bool cleared) override;
    void StatusText(const std::string&) override {}
    void Progress(int) override {}
    void BusyChanged(bool) override {}
    void JobEnded(int result) override;
    void MessageBoxRequest(const std::string& text) override;

    std::string Text();
    std::vector<std::string> Boxes();
    std::vector<int> JobEnds();
    // Waits (bounded) until the log from offset `from` on contains needle; true when it does.
    bool WaitFor(const std::string& needle, std::size_t from = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::string text_;
    std::vector<std::string> boxes_;
    std::vector<int> jobEnds_;
};

// An in-memory front end for tests: the console text (emptied when told, as the window's
// console is), the pane's texts and bar positions, busy changes, job ends and message boxes.
// It listens to a main-window sink's events and can serve a base sink as its console
// control. It notices when two calls into it overlap, which a sink must never let happen.
#pragma once

#include "hmsg/Controls.h"
#include "hmsg/SinkEvents.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class MemoryConsole : public IConsoleControl, public ISinkEvents {
public:
    // IConsoleControl
    void Clear() override;
    void AppendAtEnd(const std::string& text) override;
    void SetFixedPitchFont() override;
    // ISinkEvents
    void LogAppended(const std::string& text, bool cleared) override;
    void StatusText(const std::string& text) override;
    void Progress(int percent) override;
    void BusyChanged(bool busy) override;
    void JobEnded(int result) override;
    void MessageBoxRequest(const std::string& text) override;

    std::string Text();
    int Clears() const { return clears_.load(); }
    bool FixedPitch() const { return fixedPitch_.load(); }
    std::vector<std::string> PaneTexts();
    std::vector<int> Positions();
    std::vector<bool> BusyChanges();
    std::vector<int> JobEnds();
    std::vector<std::string> Boxes();
    // Number of calls that began while another call was still inside the front end.
    int Overlaps() const { return overlaps_.load(); }

private:
    class CallGuard;

    std::mutex lock_;
    std::string text_;
    std::vector<std::string> paneTexts_;
    std::vector<int> positions_;
    std::vector<bool> busy_;
    std::vector<int> jobEnds_;
    std::vector<std::string> boxes_;
    std::atomic<int> clears_{0};
    std::atomic<bool> fixedPitch_{false};
    std::atomic<bool> inCall_{false};
    std::atomic<int> overlaps_{0};
};

// An in-memory console for tests. It counts its length as the Windows edit control did with
// the station's GBK texts (a Chinese character counts 2), and notices when two calls into it
// overlap, which the message sink must never let happen.
#pragma once

#include "hmsg/Controls.h"

#include <atomic>
#include <mutex>
#include <string>

class MemoryConsole : public IConsoleControl {
public:
    std::size_t GetTextLength() override;
    void Clear() override;
    void AppendAtEnd(const std::string& text) override;
    void SetFixedPitchFont() override;

    // Sets the whole text (test setup).
    void SetText(const std::string& text);
    std::string Text();
    int Clears() const { return clears_.load(); }
    bool FixedPitch() const { return fixedPitch_.load(); }
    // Number of calls that began while another call was still inside the console.
    int Overlaps() const { return overlaps_.load(); }

    // Length of a UTF-8 text counted in GBK bytes (ASCII 1, other characters 2).
    static std::size_t GbkLength(const std::string& utf8);

private:
    class CallGuard;

    std::mutex lock_;
    std::string text_;
    std::size_t length_ = 0;
    std::atomic<int> clears_{0};
    std::atomic<bool> fixedPitch_{false};
    std::atomic<bool> inCall_{false};
    std::atomic<int> overlaps_{0};
};

// A console control that keeps everything appended to it, whole, for tests that compare the
// log line for line. It reports a length of 0, so the message sink never clears it.
#pragma once

#include "hmsg/Controls.h"

#include <mutex>
#include <string>

class CRecordingConsole : public IConsoleControl {
public:
    std::size_t GetTextLength() override { return 0; }
    void Clear() override {}
    void AppendAtEnd(const std::string& text) override;
    std::string Text();

private:
    std::mutex lock_;
    std::string text_;
};

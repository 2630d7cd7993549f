// Message sink: every job reports log text, status text and progress through one sink.
// All texts are UTF-8 inside the program.
#pragma once

#include "hmsg/Controls.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CMsg {
public:
    CMsg() = default;
    CMsg(const CMsg&) = delete;
    CMsg& operator=(const CMsg&) = delete;
    virtual ~CMsg();

    void Attach(ITextControl* status, IConsoleControl* console, IProgressControl* progress,
                ITextControl* percent);

    virtual void ShowStatus(const std::string& text);
    void ShowStatusId(unsigned id);
    virtual void AppendLog(const std::string& text);
    void AppendLogId(unsigned id);
    virtual void ShowProgress(std::uint32_t done, std::uint32_t total);

    // floor(done * 100 / total) capped at 100; 0 when total is 0.
    static int Percent(std::uint32_t done, std::uint32_t total);
    // Length of a UTF-8 text as the console counts the station's GBK texts: an ASCII
    // character 1, any other character 2.
    static std::size_t ConsoleLength(const std::string& utf8);
    // The console's clearing rule on the sink's own count: true when the console is to be
    // emptied before text is appended (it holds more than 10000 characters); count then
    // includes text.
    static bool CountAppend(std::size_t& count, const std::string& text);

protected:
    // One operation at a time: appends never interleave and composed texts are never torn.
    std::recursive_mutex lock_;
    IConsoleControl* console_ = nullptr;   // non-owning
    std::size_t consoleCount_ = 0;         // the console's text, counted by ConsoleLength

private:
    ITextControl* status_ = nullptr;       // non-owning
    IProgressControl* progress_ = nullptr; // non-owning
    ITextControl* percent_ = nullptr;      // non-owning
};

// Message sink: every job reports log text, status text and progress through one sink.
// All texts are UTF-8 inside the program.
#pragma once

#include "hmsg/Controls.h"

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
    void AppendLog(const std::string& text);
    void AppendLogId(unsigned id);
    virtual void ShowProgress(std::uint32_t done, std::uint32_t total);

    // floor(done * 100 / total) capped at 100; 0 when total is 0.
    static int Percent(std::uint32_t done, std::uint32_t total);

protected:
    // One operation at a time: appends never interleave and composed texts are never torn.
    std::recursive_mutex lock_;
    IConsoleControl* console_ = nullptr;   // non-owning

private:
    ITextControl* status_ = nullptr;       // non-owning
    IProgressControl* progress_ = nullptr; // non-owning
    ITextControl* percent_ = nullptr;      // non-owning
};

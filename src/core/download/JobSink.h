// The message sink one download job reports through. It forwards to the console's sink
// until the job is stopped; from the stop on, nothing the job (or the board console dialogue
// working for it) reports reaches the console any more. The stop takes the same lock as
// every forwarded report, so when Close returns no report of the job is still on its way.
#pragma once

#include "hmsg/MsgEx.h"

#include <mutex>

class CJobSink : public CMsg {
public:
    explicit CJobSink(CMsgEx& target);
    ~CJobSink() override;

    void ShowStatus(const std::string& text) override;
    void ShowProgress(std::uint32_t done, std::uint32_t total) override;

    // A new job starts: reports are forwarded again.
    void Open();
    // The job is stopped: from now on nothing is forwarded.
    void Close();
    bool IsOpen();

    // Clears the console's busy state unless the job has been stopped meanwhile (the stop
    // clears it itself, and a later job may already own it).
    void SetIdleIfOpen();

    CMsgEx& Target() { return target_; }

private:
    // The console control of this sink: forwards whole appends to the target sink.
    class CGate : public IConsoleControl {
    public:
        explicit CGate(CJobSink& owner) : owner_(owner) {}
        std::size_t GetTextLength() override { return 0; } // the target keeps the length rule
        void Clear() override {}
        void AppendAtEnd(const std::string& text) override;

    private:
        CJobSink& owner_;
    };

    CMsgEx& target_;
    CGate gate_;
    std::mutex gateLock_;
    bool open_ = false;
};

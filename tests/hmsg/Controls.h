// Recording stand-ins for the status text, progress bar and status-bar pane.
#pragma once

#include "hmsg/Controls.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// RecordingText keeps every text in the order it arrives, under lock_, so a test can read the
// latest one while other threads are still setting texts.
class RecordingText : public ITextControl {
public:
    void SetText(const std::string& text) override
    {
        std::lock_guard lock(lock_);
        texts.push_back(text);
    }
    std::string Last()
    {
        std::lock_guard lock(lock_);
        // When nothing has been set yet, Last gives an empty string, so a test can compare before
        // any SetText.
        return texts.empty() ? std::string() : texts.back();
    }

    std::mutex lock_;
    std::vector<std::string> texts;
};

// RecordingProgress has no lock. Both range bounds stay at -1 until SetRange is called, so a test
// can tell whether attaching set the range.
class RecordingProgress : public IProgressControl {
public:
    void SetRange(int lower, int upper) override
    {
        rangeLower = lower;
        rangeUpper = upper;
    }
    void SetPos(int pos) override { positions.push_back(pos); }

    int rangeLower = -1;
    int rangeUpper = -1;
    std::vector<int> positions;
};

// The pane notices calls that overlap one another, which the sink must never cause.
class RecordingPane : public IProgressPane {
public:
    int SetPos(int pos) override
    {
        // Enter runs before lock_ is taken, so a call that overlaps another is counted even though
        // the lock would then make the two calls wait for each other.
        Enter();
        std::lock_guard lock(lock_);
        // On the first call there is no earlier position, so 0 is returned as the previous
        // position.
        const int previous = positions.empty() ? 0 : positions.back();
        positions.push_back(pos);
        Leave();
        return previous;
    }
    void SetMessageText(const std::string& text) override
    {
        Enter();
        std::lock_guard lock(lock_);
        texts.push_back(text);
        Leave();
    }
    void Repaint() override
    {
        Enter();
        repaints.fetch_add(1);
        Leave();
    }

    std::mutex lock_;
    std::vector<int> positions;
    std::vector<std::string> texts;
    std::atomic<int> repaints{0};
    std::atomic<int> overlaps{0};

private:
    // exchange sets the flag and returns whether it was already set, so a call that enters before
    // the previous call's Leave adds one to overlaps.
    void Enter()
    {
        if (inCall_.exchange(true))
            overlaps.fetch_add(1);
    }
    void Leave() { inCall_.store(false); }

    std::atomic<bool> inCall_{false};
};

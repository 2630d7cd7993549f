// Collects the row of one job while it runs and appends it to the records when the job ends.
// Used from the job's own thread only (Begin may come before the thread starts).
#pragma once

#include "records/JobRecord.h"

#include <chrono>
#include <string>

class CJobRecorder {
public:
    // A new row of kind: start time, host and the records folder are taken now.
    void Begin(const char* kind);
    bool Active() const { return active_; }
    // The row, for the job to fill in what it sends.
    CJobRecord& Row() { return row_; }

    // One of the job's log lines: the last one that tells of a failure is the row's failing
    // step (or, without one, the last line).
    void Line(const std::string& text);
    // The job's closing lines follow: they do not replace the failing step.
    void HoldFailingLine() { held_ = true; }

    // Ends the row with result (CJobRecord::kSucceeded, kFailed, kStopped) and appends it.
    // Empty when written; otherwise the log line to show (the job goes on as it would).
    std::string Finish(const char* result);

    // Whether a line tells of a failure.
    static bool IsFailureLine(const std::string& line);

private:
    CJobRecord row_;
    std::string folder_;
    std::chrono::steady_clock::time_point started_{};
    std::string failureLine_;
    std::string lastLine_;
    bool held_ = false;
    bool active_ = false;
};

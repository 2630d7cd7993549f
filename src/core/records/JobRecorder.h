// Collects the row of one job while it runs and appends it to the records when the job ends.
// Used from the job's own thread only (Begin may come before the thread starts).
#pragma once

#include "config/PlanSnapshot.h"
#include "records/JobRecord.h"

#include <chrono>
#include <memory>
#include <string>

class CJobRecorder {
public:
    // A new row of kind: start time, host and the records folder are taken now.
    void Begin(const char* kind);
    bool Active() const { return active_; }
    // The row, for the job to fill in what it sends.
    CJobRecord& Row() { return row_; }

    // The plan the job works from: its name and the RTU's address go into the row, and the
    // images the job sends are looked up in it.
    void UsePlan(std::shared_ptr<const PlanSnapshot> plan);
    // A command the board carried out: the MAC addresses, boot arguments and images it set
    // or fetched go into the row ("setenv ethaddr", "setenv eth1addr", "setenv bootargs",
    // "tftp ADDR NAME").
    void Command(const std::string& line);
    // An image the job sent (once per name).
    void Image(const PlanImage& image);
    // A file sent outside a plan (a program update): name, size and SHA-256 read now.
    void File(const std::string& name, const std::string& path);

    // One of the job's log lines: the last one that tells of a failure is the row's failing
    // step (or, without one, the last line).
    void Line(const std::string& text);
    // The job's closing lines follow: they do not replace the failing step.
    void HoldFailingLine() { held_ = true; }

    // Ends the row with result (CJobRecord::kSucceeded, kFailed, kStopped) and appends it.
    // Empty when written; otherwise the log line to show (the job goes on as it would).
    std::string Finish(const char* result);

    // The items of a download as kelvane-cli names them ("BootLoader,Linux-Kernel,...").
    static std::string DownloadItems(int bootLoader, int linuxKernel, int fileSystem, int bootargs, int test);

    // Whether a line tells of a failure.
    static bool IsFailureLine(const std::string& line);

private:
    CJobRecord row_;
    std::shared_ptr<const PlanSnapshot> plan_;
    std::string folder_;
    std::chrono::steady_clock::time_point started_{};
    std::string failureLine_;
    std::string lastLine_;
    bool held_ = false;
    bool active_ = false;
};

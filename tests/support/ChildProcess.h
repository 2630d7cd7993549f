// A program started as a child process that the test keeps running beside it (a server, a
// client it waits for, a transfer it interrupts), its output in files or nowhere. For a
// program run to its end with its output captured, see ChildRun.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A child process, ended (SIGTERM, then SIGKILL) and reaped by its pid.
class CChild {
public:
    // Output goes to the named files, or nowhere when a name is empty.
    explicit CChild(const std::vector<std::string>& argv, const std::string& outPath = "",
                    const std::string& errPath = "");
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    ~CChild();
    pid_t Pid() const { return pid_; }
    // Waits (bounded) for the child to exit; its exit status, or -1 when it was ended.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool Running();

private:
    // Polls (bounded) until the child has exited; true when it has.
    bool ExitsWithin(std::chrono::milliseconds limit);
    // Ends the child by SIGKILL and reaps it.
    void Kill();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};


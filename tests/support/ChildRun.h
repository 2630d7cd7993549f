// Runs a program to its end as a child process, its standard output and error captured
// through pipes. For the tests that drive kelvane-cli as a factory rig does.
#pragma once

#include "Prerequisite.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct ChildResult {
    int exitCode = -1; // -1: it did not start, was killed or ended by a signal
    std::string out;
    std::string err;
};

struct ChildOptions {
    // "NAME=VALUE" entries set in the child's environment (the rest is this process's).
    std::vector<std::string> env;
    // Called every few milliseconds with the child's pid and its output so far, until it ends.
    std::function<void(pid_t, const ChildResult&)> whileRunning;
    // The child is killed by its pid when it has not ended by then.
    std::chrono::milliseconds limit = std::chrono::minutes(2);
};

// argv[0] is the program's path.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});
// Runs kelvane-cli of this build with args.
ChildResult RunKelvaneCli(const std::vector<std::string>& args, const ChildOptions& options = {});

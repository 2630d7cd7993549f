// What a test needs of the machine besides the code under test: a program of this build, a
// tool from Debian, root. Without it a test is skipped on a developer's machine; under CI
// (CI=true, where scripts/setup.sh installed everything and the tests run as root) a missing
// prerequisite fails the test, so that a skip never stands in for a pass there.
#pragma once

#include <gtest/gtest.h>

#include <string>

// True when the environment variable CI is "true".
bool UnderCi();
// True when the file exists and this user may run it.
bool Executable(const std::string& path);
// True when the program is found in /usr/bin, /bin, /usr/sbin or /sbin.
bool Installed(const std::string& program);
bool RunningAsRoot();

// The programs of this build that tests run as child processes.
std::string KelvaneCliPath();
std::string RtuSimPath();
std::string MacLookupPath();

// Skips the test (fails it under CI) unless condition holds; `what` names what is missing
// and how to get it. Usable in a test body or in SetUp.
#define REQUIRE_PREREQUISITE(condition, what)                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            if (UnderCi())                                                                \
                FAIL() << "missing under CI: " << what;                                   \
            else                                                                          \
                GTEST_SKIP() << what;                                                     \
        }                                                                                 \
    } while (false)

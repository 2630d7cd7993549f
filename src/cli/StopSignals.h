// Ctrl-C, SIGTERM and SIGHUP (the terminal closed) as the headless front end's stop
// command. The signals are blocked in the constructor, before any worker thread exists, so
// every thread inherits the mask and only the thread that asks sees them.
#pragma once

#include <csignal>

class CStopSignals {
public:
    CStopSignals();
    // True when one of them arrived within timeoutMs (0: just look; -1: wait for one).
    bool Wait(int timeoutMs);

private:
    sigset_t set_;
};

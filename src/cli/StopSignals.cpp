/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the constructing thread and later takes them synchronously
 * with sigwait or sigtimedwait, so no signal handler ever runs.
 */
#include "StopSignals.h"

#include <pthread.h>

CStopSignals::CStopSignals()
{
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

bool CStopSignals::Wait(int timeoutMs)
{
    if (timeoutMs < 0) {
        int signal = 0;
        return sigwait(&set_, &signal) == 0;
    }
    timespec pause{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000L * 1000L};
    const int signal = sigtimedwait(&set_, nullptr, &pause);
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

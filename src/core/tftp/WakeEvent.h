// A wake-up descriptor for poll(): another thread signals it to end a wait at once.
#pragma once

#include "config/UniqueFd.h"

class CWakeEvent {
public:
    CWakeEvent();
    bool Valid() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    void Signal();  // any thread
    void Drain();   // clears the signalled state

private:
    CUniqueFd fd_;
};

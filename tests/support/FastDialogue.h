// The board console dialogue's pacing shortened for tests against a scripted or simulated
// board: polls of 2 ms instead of 100 ms, deadlines long enough for a loaded machine.
#pragma once

#include "xmodem/XModem.h"

inline XModemTiming FastDialogueTiming()
{
    XModemTiming t;
    t.commandPollMs = 2;
    t.requestWaitMs = 3000;
    t.commandIdleMs = 30000;
    t.bannerWaitMs = 3000;
    t.bannerPollMs = 1;
    t.afterBannerMs = 1;
    return t;
}

// For tests of a call that another thread must end while it waits (a close that ends a read,
// a stop that ends a write): the test first makes sure the waiting thread really sleeps in
// the kernel's poll, instead of hoping a short sleep was long enough for it to get there.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>

// The kernel's id of the calling thread.
pid_t ThisThreadId();

// Waits (bounded by limit) until the thread whose id tid holds (0 until the thread stored
// it) sleeps in poll, ppoll, select or pselect; true when it does.
bool WaitUntilBlockedInPoll(const std::atomic<pid_t>& tid,
                            std::chrono::milliseconds limit = std::chrono::seconds(30));

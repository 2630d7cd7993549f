// Serialises every call into mdbtools and keeps the library's remarks off the console.
//
// mdbtools keeps process-wide state (option flags read once from the environment, lazily
// built tables) and prints warnings and, reading a damaged catalogue, byte dumps with
// printf, puts, putchar, perror and to the C streams stdout and stderr; it has no switch to
// silence them. The station links its own copy of the library (Database/MdbLibrary.cmake)
// in which those names are renamed to hooks defined beside this class: everything the library
// prints goes to an in-memory stream that only the library writes. The process's stdout and
// stderr are never redirected or swapped, so the output of other threads (the TFTP worker,
// the download job, the window) is never caught, lost or raced with.
//
// A CMdbGuard is held around every call the station makes into the library:
// - it locks one process-wide mutex, so several threads may each use their own database
//   object at the same time; their calls into the library simply take turns (the library's
//   own state and the in-memory stream are only touched under the lock);
// - when it is released, what the library printed meanwhile becomes diagnostic trace lines
//   "mdbtools: ..." (at most a few kilobytes per guard; the rest is dropped).
//
// At start-up, before any thread runs, the process drops MDBPATH (an empty entry there makes
// opening a missing file loop forever), MDBOPTS (debug output) and MDBICONV (texts come back
// UTF-8, the program's own encoding) from its environment.
#pragma once

#include <mutex>

class CMdbGuard {
public:
    CMdbGuard();
    ~CMdbGuard();
    CMdbGuard(const CMdbGuard&) = delete;
    CMdbGuard& operator=(const CMdbGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// Serialises every call into mdbtools and keeps the library's remarks off the console.
//
// mdbtools keeps process-wide state (option flags read once from the environment, lazily
// built tables, the SQL parser) and prints its warnings with fprintf(stderr). A CMdbGuard is
// held around every call the station makes into the library:
// - it locks one process-wide mutex, so several threads may each use their own database
//   object at the same time; their calls into the library simply take turns;
// - while it is held, the C stream stderr points at an in-memory stream; what the library
//   wrote there is turned into diagnostic trace lines when the guard is released;
// - the first guard of the process clears MDBPATH (an empty entry there makes opening a
//   missing file loop forever), MDBOPTS (debug output) and MDB_ICONV (texts come back
//   UTF-8, the program's own encoding).
#pragma once

#include <cstdio>
#include <mutex>

class CMdbGuard {
public:
    CMdbGuard();
    ~CMdbGuard();
    CMdbGuard(const CMdbGuard&) = delete;
    CMdbGuard& operator=(const CMdbGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    std::FILE* saved_ = nullptr;
};

// Serialises every call into mdbtools and keeps the library's remarks off the console.
//
// mdbtools keeps process-wide state (option flags read once from the environment, lazily
// built tables, the SQL parser), prints its warnings with fprintf(stderr) and, reading a
// damaged catalogue, dumps bytes to stdout. A CMdbGuard is held around every call the
// station makes into the library:
// - it locks one process-wide mutex, so several threads may each use their own database
//   object at the same time; their calls into the library simply take turns;
// - while it is held, the C streams stderr and stdout point at an in-memory stream; what
//   the library wrote there becomes diagnostic trace lines when the guard is released.
//   Other threads must not write to C stdio's stdout or stderr meanwhile (their text would
//   land there too): in the station only the GUI thread, or kelvane-cli's check-mac on its
//   own, consults the register;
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
    std::FILE* savedErr_ = nullptr;
    std::FILE* savedOut_ = nullptr;
};

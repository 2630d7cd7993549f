// The register look-up in a process of its own.
//
// Reading an Access file runs libmdb over bytes the station does not control, and a damaged
// file can make the library crash, loop or eat memory. So the station never reads db.mdb
// itself: each look-up starts the small program kelvane-mac-lookup (src/maclookup), which
// runs ScanRegisterFile and writes its answer to a pipe. The program is started with
// posix_spawn (no fork of a threaded process), gets no descriptor of the station but the
// pipe, limits its own address space, and is killed and reaped when it outlives its time.
// Whatever happens to it, the station gets an answer: a crash, a time-out or a garbled
// answer counts as a register that could not be read, never as a free address.
//
// Where the program is looked for, first found wins:
//   1. beside the running executable (/proc/self/exe);
//   2. in ../libexec/kelvane and ../lib/kelvane from the executable's folder
//      (/usr/bin/kelvane-cli -> /usr/libexec/kelvane, /usr/lib/kelvane);
//   3. for a program run from inside the build folder (kelvane-cli, kelvane, the tests):
//      the program that build made (its path is compiled in);
//   4. the installed path compiled in: CMAKE_INSTALL_FULL_LIBEXECDIR/kelvane.
// KELVANE_HOME names the station's data, not its programs, and plays no part.
#pragma once

#include "Database/RegisterFile.h"

#include <chrono>
#include <optional>
#include <string>

// How a look-up process is started and bounded.
struct MacLookupLimits {
    std::string program;                   // the program to run; empty: MacLookupProgram()
    std::chrono::milliseconds time{60000}; // killed when it has not answered and ended by then
    unsigned memoryMiB = 512;              // its address-space limit
};

// The file name of the look-up program.
inline constexpr const char* kMacLookupName = "kelvane-mac-lookup";

// The program's command line: kelvane-mac-lookup --memory-mib N CONNECTION ADDRESS, ADDRESS
// as "02:4B:56:00:00:01" or "-" for none. It writes lines to its standard output: "T text"
// for each trace line of its own, "opened" once the file is open, then one of the words
// below, and exits with status 0.
inline constexpr const char* kMacLookupOpened = "opened";
inline constexpr const char* kMacLookupWords[] = {"free", "used", "open-failed", "read-failed"}; // RegisterScan order

// Full path of the look-up program (see above); empty when none is found.
std::string MacLookupProgram();
// Where the build installs it (4. above).
std::string MacLookupInstalledProgram();

// ScanRegisterFile(connection, address) run by the look-up program. A program that cannot be
// started, crashes, outlives limits.time or answers anything but one of its answers gives
// OpenFailed while it had not yet opened the file, ReadFailed after. The process is always
// ended and reaped before this returns.
RegisterScan RunMacLookup(const std::string& connection, const std::optional<MacOctets>& address,
                          const MacLookupLimits& limits = {});

// Settings of one simulated board: where its flash and environment live, where its TFTP
// requests go, and the faults it shows on request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "BootRom.h"

namespace rtusim {

// A command (chosen by the start of its line) that misbehaves.
struct FaultRule {
    enum class Kind {
        Can,     // answered with CAN: at once, or after afterProgress progress bytes
        Hang,    // the board takes the line and never finishes it (no SYN, no CAN)
        Silent,  // the command runs, then the board goes silent after afterProgress progress bytes
    };
    Kind kind = Kind::Can;
    std::string prefix;          // empty matches every command
    unsigned afterProgress = 0;
};

struct FaultSettings {
    bool noBanner = false;       // the boot loader never starts: no "U-Boot", no commands
    bool ignoreSoh = false;      // the board never answers a command request with SYN
    bool strayText = false;      // a stray console line, then a pause longer than one poll,
                                 // before each SYN the board sends
    unsigned flashDelayMs = 0;   // added per 4096 bytes copied, per NAND page, per erased sector
    std::vector<FaultRule> rules;
    // Commands this board's boot loader was built without ("Unknown command 'NAME'").
    std::vector<std::string> missingCommands;
    // A flash write (cp.b into NOR, nand write) that stores one byte wrong, as a weak cell
    // would: only the write that follows the fetch of corruptWriteFile, or every write when
    // that is empty.
    bool corruptWrite = false;
    std::string corruptWriteFile;
};

// Adds one fault given as text to faults: "no-banner", "no-syn", "stray-text",
// "slow-flash=MS", "can=PREFIX[@N]", "hang=PREFIX", "silent=PREFIX[@N]", "no-cmd=NAME",
// "corrupt-write[=FILE]".
// False with a reason when the text is not one of these.
bool ParseFault(std::string_view text, FaultSettings* faults, std::string* error);

struct SimOptions {
    std::filesystem::path stateDir;      // nor.bin, nand.bin, env.txt (created when missing)
    std::uint16_t tftpPort = 69;         // the station's TFTP server port
    std::string tftpHost;                // empty: the environment's serverip
    unsigned tftpTimeoutMs = 5000;       // per reply, as the "timeout" 5 the board asks for
    unsigned tftpRetries = 3;            // resends after a time-out before the fetch fails
    bool bannerAtPowerOn = false;        // print the banner at once instead of on the first byte in
    FaultSettings faults;
    BootRomOptions bootRom;              // the boot ROM, for a board without a valid NAND boot header
};

}  // namespace rtusim

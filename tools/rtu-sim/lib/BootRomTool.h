// The rtu-sim program's boot-ROM parts: its options, the "applets" tool and the NAND boot
// header check of flash-cmp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "BootRom.h"

namespace rtusim {

// The help lines of the boot-ROM options and tools.
extern const char* const kBootRomHelp;

// Takes one boot-ROM option at args[i] ("--boot-rom", "--rom-link uart|usb", "--pace",
// "--fault rom-..."; each turns the boot ROM on),
// moving i past its value. Returns 1 taken, 0 not a boot-ROM option, -1 wrong (error says why).
int TakeBootRomOption(const std::vector<std::string>& args, std::size_t& i, BootRomOptions* options,
                      std::string* error);

// rtu-sim applets DIR [--size N]: the stand-in applet files under DIR/tcl_lib/at91sam9x25-ek.
int RunAppletsTool(const std::vector<std::string>& args);

// flash-cmp --nand-header FILE: the NAND boot header at offset 0 is valid and FILE follows it
// at 0xD0. Exit code: 0 both hold, 1 not, 2 error.
int CheckNandHeader(const std::filesystem::path& stateDir, std::uint64_t nandSize, const std::string& file);

}  // namespace rtusim

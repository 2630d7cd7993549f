// A blank board waiting in its boot ROM, on a pseudo-terminal the test makes.
#pragma once

#include "BoardRam.h"
#include "BootRom.h"
#include "FlashFile.h"
#include "Pty.h"
#include "UniqueFd.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

class RomBoard {
public:
    RomBoard(const std::filesystem::path& stateDir, rtusim::BootRomOptions options);
    ~RomBoard();
    RomBoard(const RomBoard&) = delete;
    RomBoard& operator=(const RomBoard&) = delete;

    // The name the station opens: the pty, or for the USB flavour a link named like the ROM's
    // USB device.
    std::string Port() const { return port_; }
    std::vector<std::uint8_t> ReadNand(std::uint64_t offset, std::size_t length) const;
    std::vector<std::string> Commands() const { return rom_.Commands(); }

private:
    CPty pty_;
    std::filesystem::path stateDir_;
    rtusim::FlashFile nand_;
    rtusim::BoardRam ram_;
    rtusim::BootRom rom_;
    rtusim::UniqueFd wake_;
    std::string port_;
    std::thread thread_;
};

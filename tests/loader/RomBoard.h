// A blank simulated board (its NAND holds no boot header, so it waits in its boot ROM) for
// the loader tests, with the name the station opens for the chosen link.
#pragma once

#include "RtuSimulator.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class RomBoard {
public:
    RomBoard(const std::filesystem::path& stateDir, rtusim::BootRomOptions options);
    ~RomBoard();
    RomBoard(const RomBoard&) = delete;
    RomBoard& operator=(const RomBoard&) = delete;

    // The name the station opens: the board's terminal, or for the USB link a symbolic link
    // named like the ROM's USB device.
    std::string Port() const { return port_; }
    std::vector<std::uint8_t> ReadNand(std::uint64_t offset, std::size_t length) const;
    rtusim::RtuSimulator& Board() { return *board_; }

private:
    std::unique_ptr<rtusim::RtuSimulator> board_;
    std::string port_;
};

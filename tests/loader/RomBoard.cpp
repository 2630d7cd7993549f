/*
 * Starts a simulated board forced into its boot ROM and picks the port the station opens: the
 * board's terminal, or for the USB link a symbolic link to it in the state folder.
 */
#include "RomBoard.h"

#include <gtest/gtest.h>

RomBoard::RomBoard(const std::filesystem::path& stateDir, rtusim::BootRomOptions options)
{
    rtusim::SimOptions sim;
    sim.stateDir = stateDir;
    sim.bootRom = options;
    // Forced on whatever options the caller passed.
    sim.bootRom.enabled = true;
    board_ = std::make_unique<rtusim::RtuSimulator>(sim);
    std::string error;
    EXPECT_TRUE(board_->Start(&error)) << error;
    EXPECT_TRUE(board_->InBootRom()) << "a blank board waits in its boot ROM";
    port_ = board_->SlavePath();
    if (options.link == rtusim::BootRomOptions::Link::Usb) {
        port_ = (stateDir / "ttyACM-rom").string();
        std::filesystem::create_symlink(board_->SlavePath(), port_);
    }
}

RomBoard::~RomBoard()
{
    board_->Stop();
}

std::vector<std::uint8_t> RomBoard::ReadNand(std::uint64_t offset, std::size_t length) const
{
    return board_->ReadNand(offset, length);
}

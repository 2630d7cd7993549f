#include "RomBoard.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

RomBoard::RomBoard(const std::filesystem::path& stateDir, rtusim::BootRomOptions options)
    : stateDir_(stateDir), nand_(stateDir / "nand.bin", 128ULL << 20), rom_(nand_, ram_, 128ULL << 20)
{
    std::filesystem::create_directories(stateDir);
    std::string error;
    EXPECT_TRUE(nand_.Open(false, &error)) << error;
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    port_ = pty_.SlavePath();
    if (options.link == rtusim::BootRomOptions::Link::Usb) {
        port_ = (stateDir / "ttyACM-rom").string();
        std::filesystem::create_symlink(pty_.SlavePath(), port_);
    }
    rom_.PowerOn(options);
    thread_ = std::thread([this, paced = options.paced] {
        rtusim::RomLink link(pty_.MasterFd(), wake_.Get(), paced);
        rom_.Serve(link);
    });
}

RomBoard::~RomBoard()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    thread_.join();
}

std::vector<std::uint8_t> RomBoard::ReadNand(std::uint64_t offset, std::size_t length) const
{
    std::vector<std::uint8_t> out(length);
    if (!nand_.Read(offset, out))
        out.clear();
    return out;
}

// The simulated board fetching from the station's own TFTP server, as in a download.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "RtuSimulator.h"
#include "ScratchDir.h"
#include "StationEnd.h"
#include "TestBytes.h"
#include "hmsg/Msg.h"
#include "tftp/TftpServer.h"

namespace {

// Two random images, 300 KiB and 12 MiB, are served by the station's own TFTP server, fetched into
// RAM and copied to NOR, then read back from flash.
TEST(SimBoardWithStationServer, FetchesAndFlashesRealisticImages)
{
    const CScratchDir scratch;
    const std::filesystem::path& dir = scratch.Path();

    // 300 * 1024 = 307200 bytes is 0x4b000, the length the copy below uses.
    const std::string uboot = RandomText(300 * 1024, 1);
    // 12 * 1024 * 1024 bytes is 0xc00000, the length of the second erase and copy.
    const std::string rootfs = RandomText(12 * 1024 * 1024, 2);
    std::ofstream(dir / "u-boot.bin", std::ios::binary) << uboot;
    std::ofstream(dir / "target.img", std::ios::binary) << rootfs;

    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    CMsg sink;
    CTftpServer server(sink);
    server.AddFile("u-boot.bin", (dir / "u-boot.bin").string());
    server.AddFile("target.img", (dir / "target.img").string());
    // Start reports success as 1.
    ASSERT_EQ(server.Start(), 1);

    rtusim::SimOptions options;
    options.stateDir = dir / "board";
    options.tftpPort = server.BoundPort();
    rtusim::RtuSimulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    StationEnd link(sim.SlavePath());
    ASSERT_NE(link.CatchBanner().find("U-Boot> "), std::string::npos);

    for (const std::string line : {"setenv serverip 127.0.0.1", "setenv ipaddr 192.168.100.128",
                                   "erase 10000000 +0x80000", "tftp 0x20008000 u-boot.bin",
                                   "cp.b 20008000 10020000 0x4b000", "tftp 0x20008000 target.img",
                                   "erase 10400000 +C00000", "cp.b 20008000 10400000 0xc00000"}) {
        // A 2-minute bound per command, since fetching and copying 12 MiB takes far longer than
        // the default.
        const HandshakeReply reply = link.Command(line, 120000);
        ASSERT_EQ(reply.end, '\x16') << line << "\n" << reply.text;
        if (line.rfind("cp.b", 0) == 0) {
            // One ACK per started 4096-byte piece: 0x4b000 gives 75 and 0xc00000 gives 3072.
            EXPECT_EQ(reply.acks, static_cast<int>((std::stoul(line.substr(line.rfind(' ') + 1), nullptr, 16) + 4095) / 4096));
        }
    }
    const auto nor = sim.ReadNor(0x10020000U, uboot.size());
    EXPECT_TRUE(std::string(nor.begin(), nor.end()) == uboot);
    const auto fs = sim.ReadNor(0x10400000U, rootfs.size());
    EXPECT_TRUE(std::string(fs.begin(), fs.end()) == rootfs);
    // The board stops first, so no fetch is still talking to the server when it stops.
    sim.Stop();
    server.Stop();
}

}  // namespace

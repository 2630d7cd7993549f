// The simulated board fetching from Debian's tftpd-hpa, a TFTP server that grants the
// options exactly as asked ("blksize" 1468, "timeout" 5), on a loopback port.
#include "Prerequisite.h"
#include "TftpdProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RtuSimulator.h"
#include "ScratchDir.h"
#include "StationEnd.h"

namespace {


TEST(SimBoardWithTftpdHpa, FetchesWithTheBlockSizeItAskedFor)
{
    REQUIRE_PREREQUISITE(CTftpdProcess::Installed(), "tftpd-hpa is not installed (scripts/setup.sh installs it)");
    const CScratchDir scratch;
    const std::filesystem::path& dir = scratch.Path();
    // tftpd-hpa drops to an unprivileged user when started as root: the files must be readable.
    const std::filesystem::path root = dir / "srv";
    std::filesystem::create_directory(root);
    ::chmod(dir.c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    std::string image(2 * 1468 * 10 + 1468, '\0');  // a whole number of blocks: ends with an empty one
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>(i * 13 + i / 1468);
    }
    std::ofstream(root / "u-boot.bin", std::ios::binary) << image;
    ::chmod((root / "u-boot.bin").c_str(), 0644);

    const CTftpdProcess server(root.string());
    ASSERT_TRUE(server.Ready());

    rtusim::SimOptions options;
    options.stateDir = dir / "board";
    options.tftpPort = server.Port();
    options.tftpTimeoutMs = 500;  // the first request may come before the server listens
    options.tftpRetries = 10;
    rtusim::RtuSimulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    StationEnd link(sim.SlavePath());
    ASSERT_NE(link.CatchBanner().find("U-Boot> "), std::string::npos);
    EXPECT_EQ(link.Command("setenv serverip 127.0.0.1").end, '\x16');
    EXPECT_EQ(link.Command("setenv ipaddr 192.168.100.128").end, '\x16');
    const HandshakeReply reply = link.Command("tftp 0x20008000 u-boot.bin");
    ASSERT_EQ(reply.end, '\x16') << reply.text;
    const auto ram = sim.ReadRam(0x20008000U, image.size());
    EXPECT_TRUE(std::string(ram.begin(), ram.end()) == image);
    EXPECT_EQ(sim.RunningEnv()["filesize"], "786c");

    const HandshakeReply missing = link.Command("tftp 0x20008000 nothing.bin");
    EXPECT_EQ(missing.end, '\x18');
    EXPECT_NE(missing.text.find("TFTP error"), std::string::npos) << missing.text;
}

}  // namespace

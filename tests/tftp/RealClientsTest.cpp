// The built-in server against real TFTP clients from Debian: atftp, curl and busybox tftp,
// asking for blksize 8192 (curl and busybox refuse an OACK with a block size larger than
// they asked, so "u-boot.bin" is asked with 1468).
#include "Prerequisite.h"
#include "TftpTestKit.h"

#include "tftp/TftpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace tftptest;

namespace {

// Builds the argument list for one client fetching name into out from the server on loopback. Any
// client name other than atftp or curl gets the busybox command.
std::vector<std::string> ClientCommand(const std::string& client, const std::string& name,
                                       const std::string& out, unsigned short port)
{
    // This choice mirrors the server's: it offers 1468 only for "u-boot.bin" and 8192 for every
    // other name, so each client asks for what it will be given.
    const std::string blksize = name == "u-boot.bin" ? "1468" : "8192";
    const std::string p = std::to_string(port);
    if (client == "atftp")
        return {"atftp", "-g", "-r", name, "-l", out, "--option", "blksize " + blksize,
                "127.0.0.1", p};
    if (client == "curl")
        return {"curl", "-sS", "--max-time", "20", "--tftp-blksize", blksize, "-o", out,
                "tftp://127.0.0.1:" + p + "/" + name};
    return {"busybox", "tftp", "-g", "-r", name, "-l", out, "-b", blksize, "127.0.0.1", p};
}

class TftpServerRealClients : public ::testing::TestWithParam<std::string> {};

TEST_P(TftpServerRealClients, FetchedBytesMatch)
{
    const std::string client = GetParam();
    // The test is skipped, not failed, when the client program is not installed.
    REQUIRE_PREREQUISITE(Installed(client), client + " is not installed (scripts/setup.sh)");
    StationDir();
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    CRecordingSink sink;
    CTftpServer server(sink);
    ASSERT_EQ(server.Start(), 1);

    struct File {
        std::string name;
        std::size_t size;
    } files[] = {{"target.img", 0}, {"zImage", 8192}, {"u-boot.bin", 2936}, {"flashboot.bin", 1048576 + 123}};
    unsigned seed = 100;
    for (const auto& f : files) {
        WriteFile(StationDir() + "/bin/real-" + f.name, RandomBytes(f.size, seed++));
        // Table paths are written with backslashes and point into the station's bin folder, where
        // the files were just written.
        server.AddFile(f.name, "\\bin\\real-" + f.name);
    }

    // Each file is fetched by its own client process, whose exit status must be 0 and whose output
    // must match the served file byte for byte.
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string out = StationDir() + "/out-" + client + "-" + f.name;
        CChild child(ClientCommand(client, f.name, out, server.BoundPort()));
        EXPECT_EQ(child.Wait(), 0);
        ASSERT_TRUE(std::filesystem::exists(out));
        EXPECT_EQ(ReadFile(out), ReadFile(StationDir() + "/bin/real-" + f.name));
    }
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Clients, TftpServerRealClients, ::testing::Values("atftp", "curl", "busybox"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

} // namespace

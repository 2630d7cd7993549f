// The built-in server against real TFTP clients from Debian: atftp, curl and busybox tftp,
// asking for blksize 8192 (curl and busybox refuse an OACK with a block size larger than
// they asked, so "u-boot.bin" is asked with 1468).
#include "TftpTestKit.h"

#include "tftp/TftpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace tftptest;

namespace {

bool Installed(const std::string& program)
{
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/"})
        if (::access((dir + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

std::vector<std::string> ClientCommand(const std::string& client, const std::string& name,
                                       const std::string& out, unsigned short port)
{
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

TEST(TftpServerRealClients, FetchedBytesMatch)
{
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
        server.AddFile(f.name, "\\bin\\real-" + f.name);
    }

    int ran = 0;
    for (const std::string client : {"atftp", "curl", "busybox"}) {
        if (!Installed(client))
            continue;
        ++ran;
        for (const auto& f : files) {
            SCOPED_TRACE(client + " " + f.name);
            const std::string out = StationDir() + "/out-" + client + "-" + f.name;
            CChild child(ClientCommand(client, f.name, out, server.BoundPort()));
            EXPECT_EQ(child.Wait(), 0);
            ASSERT_TRUE(std::filesystem::exists(out));
            EXPECT_EQ(ReadFile(out), ReadFile(StationDir() + "/bin/real-" + f.name));
        }
    }
    if (ran < 2)
        GTEST_SKIP() << "needs at least two of atftp, curl, busybox (scripts/setup.sh)";
    server.Stop();
}

} // namespace

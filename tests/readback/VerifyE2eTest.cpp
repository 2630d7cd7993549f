// Read-back of what a download wrote (verify=1 in the plan), end to end against the simulated
// board: a good board passes every image, a write that stored one byte wrong fails its stage
// with both sums, and a boot loader without crc32 is named before anything is written.
#include "LineBench.h"
#include "ProcessStation.h"
#include "TestBytes.h"
#include "TextMatch.h"
#include "config/Config.h"
#include "download/ReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

struct Images {
    std::vector<std::uint8_t> flashboot, uboot, kernel, fileSystem, test;
};

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string CrcOf(const std::vector<std::uint8_t>& bytes)
{
    return Crc32Text(Crc32Of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// The station's images and a plan with the given extra keys.
Images WriteStation(const std::string& keys)
{
    Images images{RandomBytes(20 * 1024 + 7, 1), RandomBytes(150 * 1024, 2), RandomBytes(200 * 1024 + 11, 3),
                  RandomBytes(400 * 1024 + 123, 4), RandomBytes(60 * 1024 + 5, 5)};
    WriteStationBytes("bin/flashboot.bin", images.flashboot);
    WriteStationBytes("bin/u-boot.bin", images.uboot);
    WriteStationBytes("bin/zImage", images.kernel);
    WriteStationBytes("bin/target.img", images.fileSystem);
    WriteStationBytes("bin/test.bin", images.test);
    WriteStationFile("download.ini",
                     "[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                     "[Common]\r\nselect=0\r\nplan0=line\r\n[line]\r\n"
                     "flashboot.bin=\\bin\\flashboot.bin\r\nu-boot.bin=\\bin\\u-boot.bin\r\n"
                     "zImage=\\bin\\zImage\r\ntarget.img=\\bin\\target.img\r\ntest.bin=\\bin\\test.bin\r\n"
                     "mac0=02:4B:56:00:01:00\r\nmac1=02:4B:56:00:01:01\r\nbootargs=console=ttyS0,115200\r\n" +
                         keys);
    return images;
}

std::vector<std::string> CommandsStartingWith(rtusim::RtuSimulator& board, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& command : board.Commands()) {
        if (command.rfind(prefix, 0) == 0)
            found.push_back(command);
    }
    return found;
}

class VerifyE2e : public ::testing::Test {
protected:
    void SetUp() override { UseSecondMac = 1; }
};

TEST_F(VerifyE2e, AGoodBoardPassesEveryImage)
{
    const Images images = WriteStation("verify=1\r\n");
    CLineBench bench;
    bench.NewBoard();
    ASSERT_EQ(bench.Download(), 1) << bench.JobLog();
    std::string log = bench.JobLog();
    // Each image's line names its sum, which is the file's (zlib's CRC-32).
    for (const auto& [key, bytes] : {std::pair{"flashboot.bin", &images.flashboot}, std::pair{"u-boot.bin", &images.uboot},
                                     std::pair{"zImage", &images.kernel}, std::pair{"target.img", &images.fileSystem}}) {
        EXPECT_NE(log.find(std::string("->") + key + " 校验通过 (CRC32 " + CrcOf(*bytes) + ")\r\n"), std::string::npos)
            << key << "\n"
            << log;
    }
    // Over each image's own bytes where it was copied to; the boot loader was asked first.
    EXPECT_EQ(CommandsStartingWith(bench.Board(), "crc32"),
              (std::vector<std::string>{"crc32 20008000 4", "crc32 10000000 " + Hex(images.flashboot.size()),
                                        "crc32 10020000 " + Hex(images.uboot.size()),
                                        "crc32 10100000 " + Hex(images.kernel.size()),
                                        "crc32 10400000 " + Hex(images.fileSystem.size())}));
    EXPECT_TRUE(EndsWith(log, "->保存系统启动参数成功!\r\n->系统下载完成<-\r\n")) << log;

    // The test image is read back from the NAND into RAM first, in whole pages.
    bench.PowerCycle();
    ASSERT_EQ(bench.Download({0, 1, 1, 1, 1}), 1) << bench.JobLog();
    log = bench.JobLog();
    const std::string rounded = Hex((images.test.size() & ~std::size_t{0xFFF}) + 0x1000);
    EXPECT_EQ(CommandsStartingWith(bench.Board(), "nand read"),
              std::vector<std::string>{"nand read 0x22000000 0x80000 0x" + rounded});
    EXPECT_EQ(CommandsStartingWith(bench.Board(), "crc32 22000000"),
              std::vector<std::string>{"crc32 22000000 " + Hex(images.test.size())});
    EXPECT_TRUE(EndsWith(log, "->test.bin 校验通过 (CRC32 " + CrcOf(images.test) +
                                  ")\r\n\r\n->下载test程序成功.\r\n->系统测试程序下载完成<-\r\n"))
        << log;
}

TEST_F(VerifyE2e, AWriteThatStoredOneByteWrongFailsItsStage)
{
    struct Case {
        const char* image;
        DownloadItems items;
        std::uint32_t address; // where the image is written: NOR bus address, or NAND offset
        bool nand;
        const char* stageLine;
        const char* nextCommand; // a command of the next stage, never sent
    };
    const Case cases[] = {
        {"u-boot.bin", {}, 0x10020000, false, "u-boot:写flash失败!\r\n", "tftp 0x20008000 zImage"},
        {"zImage", {}, 0x10100000, false, "Linux:写flash失败!\r\n", "tftp 0x20008000 target.img"},
        {"test.bin", {0, 1, 1, 1, 1}, 0x80000, true, "Linux:写flash失败!\r\n", "setenv ethaddr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const Images images = WriteStation("verify=1\r\n");
        const std::vector<std::uint8_t>& file = std::string(c.image) == "u-boot.bin" ? images.uboot
                                                : std::string(c.image) == "zImage"   ? images.kernel
                                                                                     : images.test;
        CLineBench bench;
        bench.NewBoard({std::string("corrupt-write=") + c.image});
        EXPECT_EQ(bench.Download(c.items), 0);
        const std::string log = bench.JobLog();
        // The sum the board gave is that of what its flash holds.
        const std::vector<std::uint8_t> held =
            c.nand ? bench.Board().ReadNand(c.address, file.size()) : bench.Board().ReadNor(c.address, file.size());
        ASSERT_NE(held, file) << "the fault spoils the write";
        EXPECT_TRUE(EndsWith(log, std::string("->") + c.image + " 校验失败: flash 中的 CRC32 为 " + CrcOf(held) +
                                      "，文件的为 " + CrcOf(file) + "，请重新下载；仍不一致请检查或更换该 RTU 的 flash\r\n" +
                                      c.stageLine))
            << log;
        EXPECT_EQ(log.find("->系统"), std::string::npos) << log;
        EXPECT_TRUE(CommandsStartingWith(bench.Board(), c.nextCommand).empty());
    }

    // Without the key the same board takes the spoilt image for written: nothing reads it back.
    WriteStation("");
    CLineBench bench;
    bench.NewBoard({"corrupt-write=zImage"});
    EXPECT_EQ(bench.Download(), 1) << bench.JobLog();
    EXPECT_TRUE(CommandsStartingWith(bench.Board(), "crc32").empty());
}

TEST_F(VerifyE2e, ABootLoaderWithoutCrc32IsNamedBeforeAnythingIsWritten)
{
    WriteStation("verify=1\r\n");
    CLineBench bench;
    bench.NewBoard({"no-cmd=crc32"});
    EXPECT_EQ(bench.Download(), 0);
    EXPECT_TRUE(EndsWith(bench.JobLog(), "->RTU 的 U-Boot 没有 crc32 命令，无法校验写入的镜像；"
                                         "请升级 U-Boot，或在方案中关闭校验(verify=0)\r\n"))
        << bench.JobLog();
    EXPECT_EQ(bench.Board().Commands(),
              (std::vector<std::string>{"setenv serverip 127.0.0.1", "setenv ipaddr 127.0.0.1", "crc32 20008000 4"}));
    const std::vector<std::uint8_t> boot = bench.Board().ReadNor(0x10000000, 0x80000);
    EXPECT_TRUE(std::all_of(boot.begin(), boot.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

} // namespace

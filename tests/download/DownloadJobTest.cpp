// The download job against a scripted boot loader on a pseudo-terminal: the command texts and
// lengths the board receives, the stage order the item flags select, the failure lines, the
// refusals of values and images that do not fit, and the stop.
#include "FastDialogue.h"
#include "ProcessStation.h"
#include "RecordingConsole.h"
#include "ScriptedBoard.h"
#include "TextMatch.h"

#include "config/Gbk.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "config/PlanSnapshot.h"
#include "download/Download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <thread>

namespace {

using Answer = CScriptedBoard::Answer;
using Lines = std::vector<std::string>;

// The engine and what it works with, as the console owns them.
struct Rig {
    // The members are built in declaration order, and each later one takes references to earlier
    // ones. jobSink wraps sink; console uses serial and jobSink; engine uses jobSink and console.
    // Reordering them would hand over objects that are not built yet.
    CMsgEx sink;
    CJobSink jobSink{sink};
    CSerial serial;
    CXModem console;
    CDownload engine;

    Rig(CRecordingConsole& text, const std::string& port)
        : console(serial, jobSink, FastDialogueTiming()), engine(jobSink, console)
    {
        // Sends the job's log lines to the recording console; the destructor detaches it again
        // while text, declared before the Rig in RunJob, is still alive.
        sink.AttachToMainWindow(nullptr, &text);
        serial.Open(port, 115200, 8, 0, 0);
    }
    ~Rig() { sink.AttachToMainWindow(nullptr, nullptr); }
};

const std::string kMac0 = "00:11:22:33:44:55";
const std::string kMac1 = "00:11:22:33:44:56";

void WriteIni(const std::string& bootargs = "console=ttyS0,115200 root=/dev/mtdblock3",
              const std::string& mac0 = kMac0, const std::string& rtuLine = "")
{
    const std::string bin = StationHome() + "/bin/";
    WriteStationFile("download.ini",
                     "[Serial]\r\nPort=COM1\r\n[Net]\r\nPCIP=10.0.0.5\r\n" + rtuLine +
                         "[Common]\r\nselect=0\r\nplan0=rig\r\n[rig]\r\n"
                         "flashboot.bin=" + bin + "flashboot.bin\r\n"
                         "u-boot.bin=" + bin + "u-boot.bin\r\n"
                         "zImage=" + bin + "zImage\r\n"
                         "target.img=" + bin + "target.img\r\n"
                         "test.bin=" + bin + "test.bin\r\n"
                         "mac0=" + mac0 + "\r\nmac1=" + kMac1 + "\r\n"
                         "bootargs=" + bootargs + "\r\n");
}

// The default kernel of 0x3000 bytes is copied with the rounded length 0x4000 (kKernel).
// flashboot.bin and target.img keep their exact 0x1234 in their copy commands, and u-boot.bin its
// 0x5000.
void WriteImages(std::uint64_t kernel = 0x3000, std::uint64_t flashboot = 0x1234,
                 std::uint64_t fileSystem = 0x1234)
{
    WriteSizedFile("bin/flashboot.bin", flashboot);
    WriteSizedFile("bin/u-boot.bin", 0x5000);
    WriteSizedFile("bin/zImage", kernel);
    WriteSizedFile("bin/target.img", fileSystem);
    RemoveStationFile("bin/test.bin");
}

struct Outcome {
    Lines commands;
    std::string log;
    int result;
};

// The result starts at -2 so a job that never reports shows up as a value the engine does not
// give. The Rig is destroyed before the board's commands are read, so every command the job sent
// is counted.
Outcome RunJob(CScriptedBoard& board, DownloadItems items = {})
{
    CRecordingConsole text;
    int result = -2;
    {
        Rig rig(text, board.Port());
        rig.engine.BootLoader = items.bootLoader;
        rig.engine.LinuxKernel = items.linuxKernel;
        rig.engine.FileSystem = items.fileSystem;
        rig.engine.Bootargs = items.bootargs;
        rig.engine.Test = items.test;
        EXPECT_EQ(rig.engine.StartDownloadThread(), 1);
        // IsBusy2 is already 1 right after the start returns; after WaitJobEnd both busy flags
        // must be back to 0.
        EXPECT_EQ(rig.sink.IsBusy2(), 1);
        EXPECT_TRUE(rig.engine.WaitJobEnd(120000));
        EXPECT_EQ(rig.sink.IsBusy(), 0);
        EXPECT_EQ(rig.sink.IsBusy2(), 0);
        result = rig.engine.LastJobResult();
    }
    return {board.Commands(), text.Text(), result};
}

// Every line of want appears in text, in this order.
::testing::AssertionResult InOrder(const std::string& text, const Lines& want)
{
    // The search resumes after the end of each match, so the lines must appear in this order and
    // may not overlap.
    std::size_t at = 0;
    for (const auto& line : want) {
        const std::size_t found = text.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing in order: " << line << "\nlog:\n" << text;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

// serverip is the PCIP of the [Net] section; ipaddr is the fallback used when RTUIP is missing.
const Lines kPrepare = {"setenv serverip 10.0.0.5\n", "setenv ipaddr 192.168.100.128\n"};
const Lines kBoot = {"erase 10000000 +0x80000\n", "tftp 0x20008000 flashboot.bin\n",
                     "cp.b 20008000 10000000 0x1234\n", "tftp 0x20008000 u-boot.bin\n",
                     "cp.b 20008000 10020000 0x5000\n"};
// Fetch first, then erase, then copy the 0x3000 image with its rounded length 0x4000 into the
// 0x250000 region.
const Lines kKernel = {"tftp 0x20008000 zImage\n", "erase 0x10100000 +0x250000\n",
                       "cp.b 20008000 10100000 0x4000\n"};
const Lines kFileSystem = {"tftp 0x20008000 target.img\n", "erase 10400000 +C00000\n",
                           "cp.b 20008000 10400000 0x1234\n"};
const Lines kTest = {"tftp 0x20008000 test.bin\n", "nand erase 0x80000 0x80000\n",
                     "nand write 0x20008000 0x80000 0x1000\n"};
// The bootargs value is the plan's bootargs followed by " ethaddr0=mac0 ethaddr1=mac1", and
// saveenv ends the stage.
const Lines kMac = {"setenv ethaddr " + kMac0 + "\n", "setenv eth1addr " + kMac1 + "\n",
                    "setenv bootargs console=ttyS0,115200 root=/dev/mtdblock3 ethaddr0=" + kMac0 +
                        " ethaddr1=" + kMac1 + "\n",
                    "saveenv\n"};

Lines Join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class DownloadJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        // UseSecondMac is global and some tests switch it off, so each test starts from 1.
        UseSecondMac = 1;
        WriteIni();
        WriteImages();
    }
};

TEST(RoundedCopyLength, ClearsLow12BitsAndAddsAPage)
{
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0x1000}, {0xFFF, 0x1000}, {0x1000, 0x2000}, {0x1234, 0x2000}, {0x24FFFF, 0x250000}};
    for (auto [size, length] : cases)
        EXPECT_EQ(RoundedCopyLength(size), length) << std::hex << size;
}

TEST_F(DownloadJob, DefaultItemsSendEveryCommandInOrderAndWriteBackTheRtuAddress)
{
    CScriptedBoard board;
    const Outcome out = RunJob(board);
    // Default items run every stage except the test stage, in this order.
    EXPECT_EQ(out.commands, Join({kPrepare, kBoot, kKernel, kFileSystem, kMac}));
    EXPECT_EQ(out.result, 1);
    EXPECT_TRUE(InOrder(out.log, {"请插好NET0网线，重新上电RTU...\r\n\r\n", "->TreskBoot启动成功!\r\n",
                                  "\r\n->下载准备工作已经就绪\r\n", "\r\n->下载Flashboot成功.\r\n",
                                  "\r\n->下载uboot成功.\r\n", "\r\n->下载Linux-Kernel成功.\r\n",
                                  "\r\n->下载FileSystem成功.\r\n", "->保存系统启动参数成功!\r\n"}));
    EXPECT_TRUE(EndsWith(out.log, "->系统下载完成<-\r\n")) << out.log;
    CIniFile ini(IniPath());
    EXPECT_EQ(ini.GetString("Net", "RTUIP", ""), "192.168.100.128");
}

TEST_F(DownloadJob, ItemFlagsSelectTheStages)
{
    struct Case {
        const char* name;
        DownloadItems items;
        Lines commands;
        const char* lastLine;
    };
    const Case cases[] = {
        {"none", {0, 0, 0, 0, 0}, kPrepare, "->系统下载完成<-\r\n"},
        {"test and kernel", {0, 1, 0, 0, 1}, Join({kPrepare, kTest}), "->系统测试程序下载完成<-\r\n"},
        {"test and boot loader", {1, 0, 0, 0, 1}, Join({kPrepare, kBoot, kTest}),
         "->系统测试程序下载完成<-\r\n"},
        {"kernel and bootargs", {0, 1, 0, 1, 0}, Join({kPrepare, kKernel, kMac}), "->系统下载完成<-\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedBoard board;
        const Outcome out = RunJob(board, c.items);
        EXPECT_EQ(out.commands, c.commands);
        EXPECT_EQ(out.result, 1);
        EXPECT_TRUE(EndsWith(out.log, c.lastLine)) << out.log;
    }
}

TEST_F(DownloadJob, AFailingCommandEndsTheJobWithItsOwnLine)
{
    struct Case {
        const char* failing;
        DownloadItems items;
        const char* lastLine;
    };
    const Case cases[] = {
        {"setenv serverip", {}, "设置服务器地址失败\r\n"},
        {"setenv ipaddr", {}, "设置控制器地址失败\r\n"},
        {"erase 10000000", {}, "Flashboot:擦除flash失败!\r\n"},
        {"tftp 0x20008000 flashboot.bin", {}, "下载 Flashboot.bin 失败!\r\n"},
        {"cp.b 20008000 10000000", {}, "Flashboot:写flash失败!\r\n"},
        {"tftp 0x20008000 u-boot.bin", {}, "下载 u-boot.bin 失败!\r\n"},
        {"cp.b 20008000 10020000", {}, "u-boot:写flash失败!\r\n"},
        {"tftp 0x20008000 zImage", {}, "下载 zImage 失败!\r\n"},
        {"erase 0x10100000", {}, "Linux:擦除flash失败!\r\n"},
        {"cp.b 20008000 10100000", {}, "Linux:写flash失败!\r\n"},
        {"tftp 0x20008000 target.img", {}, "下载 sysfs.img 失败!\r\n"},
        {"erase 10400000", {}, "SysFs:擦除Nor Flash失败!\r\n"},
        {"cp.b 20008000 10400000", {}, "SysFs:写Nor Flash失败!\r\n"},
        {"tftp 0x20008000 test.bin", {0, 0, 0, 0, 1}, "下载 测试程序 失败!\r\n"},
        {"nand erase", {0, 0, 0, 0, 1}, "Linux:擦除test失败!\r\n"},
        {"nand write", {0, 0, 0, 0, 1}, "Linux:写flash失败!\r\n"},
        {"setenv ethaddr", {}, "->设置网卡0地址失败!\r\n"},
        {"setenv eth1addr", {}, "->设置网卡1地址失败!\r\n"},
        {"setenv bootargs", {}, "->设置系统启动参数失败!\r\n"},
        {"saveenv", {}, "->保存系统启动参数失败!\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        CScriptedBoard board;
        // The board fails the command that starts with this text; it must be the last command
        // sent, and its stage's own failure line must end the log.
        board.AddRule(c.failing, Answer::Fail);
        const Outcome out = RunJob(board, c.items);
        EXPECT_EQ(out.result, 0);
        ASSERT_FALSE(out.commands.empty());
        EXPECT_EQ(out.commands.back().rfind(c.failing, 0), 0u) << "a command was sent after the failure";
        EXPECT_TRUE(EndsWith(out.log, c.lastLine)) << out.log;
        EXPECT_EQ(out.log.find("下载完成<-"), std::string::npos);
    }
}

TEST_F(DownloadJob, MissingBannerSendsNoCommand)
{
    // false: the board never shows its banner, so the job gives up before sending any command.
    CScriptedBoard board(false);
    const Outcome out = RunJob(board);
    EXPECT_TRUE(out.commands.empty());
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(EndsWith(out.log, "->TreskBoot启动失败.\r\n->检查NET0网线是否插好\r\n")) << out.log;
}

TEST_F(DownloadJob, SecondMacSwitchOffAndEmptyBootargs)
{
    UseSecondMac = 0;
    // An empty bootargs leaves two spaces before ethaddr0. With UseSecondMac at 0, neither
    // eth1addr nor ethaddr1 is sent.
    WriteIni("", kMac0, "RTUIP=10.0.0.9\r\n");
    CScriptedBoard board;
    const Outcome out = RunJob(board, {0, 0, 0, 1, 0});
    EXPECT_EQ(out.commands, (Lines{"setenv serverip 10.0.0.5\n", "setenv ipaddr 10.0.0.9\n",
                                   "setenv ethaddr " + kMac0 + "\n",
                                   "setenv bootargs  ethaddr0=" + kMac0 + "\n", "saveenv\n"}));
    EXPECT_EQ(out.result, 1);
}

TEST_F(DownloadJob, OnlyAssignableMacAddressesReachTheBoard)
{
    struct Case {
        const char* mac0;
        const char* mac1;
        int second;
        const char* failure; // empty: the stage goes through
    };
    // The second case passes because mac1 is never checked when the second address is off. Its
    // trailing-colon case fails, so the job refuses what the collapsed parse would accept.
    const Case cases[] = {
        {"02:4b:56:0:a:1", "02:4B:56:00:0A:02", 1, ""},  // one-digit octets, either case
        {"00:11:22:33:44:55", "zz", 0, ""},              // the second address is not sent
        {"", "02:4B:56:00:00:02", 1, "->设置网卡0地址失败!\r\n"},
        {"02:4B:56:00:00:01;reset", "02:4B:56:00:00:02", 1, "->设置网卡0地址失败!\r\n"},
        {"01:00:5E:00:00:01", "02:4B:56:00:00:02", 1, "->设置网卡0地址失败!\r\n"}, // multicast
        {"00:00:00:00:00:00", "02:4B:56:00:00:02", 1, "->设置网卡0地址失败!\r\n"},
        {"02:4B:56:00:00:001", "02:4B:56:00:00:02", 1, "->设置网卡0地址失败!\r\n"},
        {"02:4B:56:00:00:01:", "02:4B:56:00:00:02", 1, "->设置网卡0地址失败!\r\n"},
        {"02:4B:56:00:00", "02:4B:56:00:00:02", 1, "->设置网卡0地址失败!\r\n"},
        {"02:4B:56:00:00:01", "02:4B:56:00:00:0G", 1, "->设置网卡1地址失败!\r\n"},
        {"02:4B:56:00:00:01", " 02:4B:56:00:00:02", 1, "->设置网卡1地址失败!\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mac0) + " / " + c.mac1);
        UseSecondMac = c.second;
        WriteIni("console=ttyS0", c.mac0);
        // WriteIni always writes kMac1, so the case's mac1 is written over it afterwards.
        CIniFile(IniPath()).WriteString("rig", "mac1", c.mac1);
        CScriptedBoard board;
        const Outcome out = RunJob(board, {0, 0, 0, 1, 0});
        if (*c.failure == '\0') {
            EXPECT_EQ(out.result, 1) << out.log;
            // Index 2 is the first command after kPrepare's two.
            EXPECT_EQ(out.commands[2], "setenv ethaddr " + std::string(c.mac0) + "\n");
            continue;
        }
        EXPECT_EQ(out.result, 0);
        // Nothing of the stage reached the board: the preparation's two commands only.
        EXPECT_EQ(out.commands, kPrepare);
        // The failure line tells which address was refused, and the log must quote that address.
        const char* named = std::string(c.failure).find("网卡1") != std::string::npos ? c.mac1 : c.mac0;
        EXPECT_NE(out.log.find(std::string("\"") + named + "\" 不是可用的 MAC 地址"), std::string::npos)
            << out.log;
        EXPECT_TRUE(EndsWith(out.log, c.failure)) << out.log;
    }
}

TEST_F(DownloadJob, TheBoardsByteCountMustMatchTheImage)
{
    // zImage is 0x3000 = 12288 bytes.
    {
        CScriptedBoard board;
        // The board reports 8192 bytes for a 12288-byte image. The job must stop after the fetch,
        // before the copy, and give the line with both counts.
        board.AddRule("tftp 0x20008000 zImage", Answer::Done,
                      "Loading: ##\r\ndone\r\nBytes transferred = 8192 (2000 hex)\r\n");
        const Outcome out = RunJob(board, {0, 1, 0, 0, 0});
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.commands.back(), "tftp 0x20008000 zImage\n") << "the part image was copied";
        EXPECT_TRUE(EndsWith(out.log, "->zImage 传输不完整: RTU 收到 8192 字节，应为 12288 字节，请重新下载\r\n"
                                      "下载 zImage 失败!\r\n"))
            << out.log;
    }
    CScriptedBoard board;
    board.AddRule("tftp 0x20008000 zImage", Answer::Done,
                  "Loading: ##\r\ndone\r\nBytes transferred = 12288 (3000 hex)\r\n");
    const Outcome out = RunJob(board, {0, 1, 0, 0, 0});
    EXPECT_EQ(out.result, 1) << out.log;
    // With the full 12288 bytes reported, the copy goes ahead with the rounded 0x4000.
    EXPECT_EQ(out.commands.back(), "cp.b 20008000 10100000 0x4000\n");
}

TEST_F(DownloadJob, APlanReadOnceIsNotChangedByLaterEdits)
{
    // The plan is read before the edits below; the expected commands are those of the original
    // ini, addresses and the 0x4000 copy length included.
    const auto plan = ReadPlanSnapshot();
    // The operator edits the plan and replaces an image after the download was prepared.
    WriteIni("console=ttyS1", "02:4B:56:00:00:09", "RTUIP=10.0.0.77\r\n");
    CIniFile(IniPath()).WriteString("Net", "PCIP", "10.0.0.99");
    WriteSizedFile("bin/zImage", 0x100);
    CScriptedBoard board;
    CRecordingConsole text;
    {
        Rig rig(text, board.Port());
        rig.engine.BootLoader = 0;
        ASSERT_EQ(rig.engine.StartDownloadThread(plan), 1);
        ASSERT_TRUE(rig.engine.WaitJobEnd(120000));
        EXPECT_EQ(rig.engine.LastJobResult(), 1) << text.Text();
    }
    EXPECT_EQ(board.Commands(), Join({kPrepare, kKernel, kFileSystem, kMac}));
}
TEST_F(DownloadJob, ABootargsCommandThatWouldNotFitIsNeverSent)
{
    // "setenv bootargs " + A + " ethaddr0=" + mac0 + " ethaddr1=" + mac1 + "\n" is 71
    // characters besides A; the buffer of 250 holds 249 of them and the terminating zero.
    {
        // 178 + 71 = 249 characters, exactly the most the buffer takes.
        WriteIni(std::string(178, 'a'));
        CScriptedBoard board;
        const Outcome out = RunJob(board, {0, 0, 0, 1, 0});
        ASSERT_GE(out.commands.size(), 2u);
        // The next-to-last command is the bootargs one, since saveenv comes last.
        EXPECT_EQ(out.commands[out.commands.size() - 2].size(), 249u);
        EXPECT_EQ(out.result, 1);
    }
    {
        // 179 + 71 = 250, leaving no room for the terminating zero, so the command is refused
        // before anything of it is sent.
        WriteIni(std::string(179, 'a'));
        CScriptedBoard board;
        const Outcome out = RunJob(board, {0, 0, 0, 1, 0});
        for (const auto& command : out.commands)
            EXPECT_NE(command.rfind("setenv bootargs", 0), 0u);
        EXPECT_EQ(out.result, 0);
        EXPECT_NE(out.log.find("->bootargs 太长"), std::string::npos) << out.log;
        EXPECT_TRUE(EndsWith(out.log, "->设置系统启动参数失败!\r\n")) << out.log;
    }
}

TEST_F(DownloadJob, AnImageLargerThanItsRegionIsRefusedBeforeTheFlashIsTouched)
{
    struct Case {
        const char* file;
        std::uint64_t size;
        DownloadItems items;
        const char* mention; // the refusal names the file, its size and the room
        const char* notSent; // nothing of the stage reaches the board
    };
    const Case cases[] = {
        // It fits by its size; the copy length rounded up to the next 4 KiB does not.
        {"zImage", 0x250000, {},
         "->zImage 太大: 2424832 字节(0x250000)，flash 区域只有 2424832 字节(0x250000)，"
         "取整后要复制 2428928 字节(0x251000)，请更换镜像文件\r\n",
         "tftp 0x20008000 zImage"},
        {"flashboot.bin", 0x20001, {}, "->flashboot.bin 太大: 131073 字节", "erase 10000000"},
        {"u-boot.bin", 0x60001, {}, "->u-boot.bin 太大: 393217 字节", "erase 10000000"},
        {"target.img", 0xC00001, {}, "->target.img 太大: 12582913 字节", "tftp 0x20008000 target.img"},
        {"test.bin", 0x80000, {0, 0, 0, 0, 1}, "->test.bin 太大: 524288 字节", "tftp 0x20008000 test.bin"},
        // Too large for a 32-bit count: its copy length would be 0, yet it is refused all the same.
        {"target.img", 0x80000001, {}, "->target.img 太大: 2147483649 字节(0x80000001)",
         "tftp 0x20008000 target.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.size));
        // Resets every image to its default size, so only this case's file is oversized.
        WriteImages();
        WriteSizedFile(std::string("bin/") + c.file, c.size);
        CScriptedBoard board;
        const Outcome out = RunJob(board, c.items);
        EXPECT_EQ(out.result, 0);
        for (const auto& command : out.commands)
            EXPECT_NE(command.rfind(c.notSent, 0), 0u) << command;
        EXPECT_NE(out.log.find(c.mention), std::string::npos) << out.log;
    }
    // The largest images that fit are sent with their full lengths.
    WriteImages(0x24FFFF, 0x20000, 0xC00000);
    WriteSizedFile("bin/u-boot.bin", 0x60000);
    {
        CScriptedBoard board;
        const Outcome out = RunJob(board);
        EXPECT_EQ(out.result, 1) << out.log;
        const Lines& cmds = out.commands;
        for (const char* copy : {"cp.b 20008000 10100000 0x250000\n", "cp.b 20008000 10000000 0x20000\n",
                                 "cp.b 20008000 10020000 0x60000\n", "cp.b 20008000 10400000 0xc00000\n"})
            EXPECT_NE(std::find(cmds.begin(), cmds.end(), copy), cmds.end()) << copy;
    }
    // test.bin is rounded: 0x7FFFF becomes 0x80000, which fits, while 0x80000 itself would need
    // 0x81000 and is refused above.
    WriteSizedFile("bin/test.bin", 0x7FFFF);
    CScriptedBoard board;
    const Outcome out = RunJob(board, {0, 0, 0, 0, 1});
    EXPECT_EQ(out.result, 1) << out.log;
    EXPECT_EQ(out.commands.back(), "nand write 0x20008000 0x80000 0x80000\n");
}

TEST_F(DownloadJob, StopDuringALongCopyEndsEverything)
{
    CScriptedBoard board;
    // The board never answers the kernel copy, so the job stays inside it until stopped.
    board.AddRule("cp.b 20008000 10100000", Answer::Endless);
    CRecordingConsole text;
    std::string logAtStop;
    std::size_t commandsAtStop = 0;
    std::size_t bytesAtStop = 0;
    {
        Rig rig(text, board.Port());
        ASSERT_EQ(rig.engine.StartDownloadThread(), 1);
        // Wait (bounded) until the board is in the kernel copy.
        for (int i = 0; i < 6000; ++i) {
            const Lines cmds = board.Commands();
            if (!cmds.empty() && cmds.back().rfind("cp.b 20008000 10100000", 0) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(board.Commands().empty()) << text.Text();
        ASSERT_EQ(board.Commands().back(), "cp.b 20008000 10100000 0x4000\n");
        rig.engine.StopDownload();
        // Checked straight after StopDownload returns: the busy flag is already clear and the job
        // is no longer running.
        EXPECT_EQ(rig.sink.IsBusy2(), 0);
        EXPECT_FALSE(rig.engine.IsDownloadRunning());
        EXPECT_TRUE(rig.sink.Flush());
        logAtStop = text.Text();
        commandsAtStop = board.Commands().size();
        bytesAtStop = board.BytesSeen();
        // -1 marks a stopped job, apart from 1 for success and 0 for failure.
        EXPECT_EQ(rig.engine.LastJobResult(), -1);
    } // the engine joins its thread here
    board.Halt();
    // Nothing written after the stop: the bytes counted, plus what is still unread once the board
    // halts, equal the count at the stop.
    EXPECT_EQ(board.BytesSeen() + board.Drain().size(), bytesAtStop);
    EXPECT_EQ(board.Commands().size(), commandsAtStop);
    EXPECT_EQ(text.Text(), logAtStop);
    // A stop is not reported as the copy's failure.
    EXPECT_EQ(logAtStop.find("Linux:写flash失败"), std::string::npos);
}

TEST_F(DownloadJob, StopWhileWaitingForTheBoardToPowerUp)
{
    // The operator gives up on a board that does not start: the stop is the job's last word,
    // not a failure line of the banner wait.
    CScriptedBoard board(false);
    CRecordingConsole text;
    std::string drained;
    {
        Rig rig(text, board.Port());
        ASSERT_EQ(rig.engine.StartDownloadThread(), 1);
        // 64 bytes seen shows the job is sending while it waits for the banner.
        for (int i = 0; i < 6000 && board.BytesSeen() < 64; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(board.BytesSeen(), 64u);
        rig.engine.StopDownload();
        EXPECT_EQ(rig.sink.IsBusy2(), 0);
        board.Halt();
        drained = board.Drain();
    } // the engine joins its thread here
    // While waiting for the banner, the station writes only 'Y' bytes.
    EXPECT_EQ(drained.find_first_not_of('Y'), std::string::npos);
    EXPECT_EQ(board.Drain(), "") << "the station wrote to the board after the stop";
    // The log holds only the plan line and the power-up prompt, with no banner failure line.
    EXPECT_EQ(text.Text(), "使用方案: rig\r\n请插好NET0网线，重新上电RTU...\r\n\r\n");
}

// The log's first line names the plan the job uses, or says that none is selected and the
// images in bin/ are used.
TEST_F(DownloadJob, TheLogStartsWithThePlanInUse)
{
    const std::pair<const char*, const char*> cases[] = {
        {"[Common]\r\nselect=0\r\nplan0=rig\r\n[rig]\r\n", "使用方案: rig\r\n"},
        {"[Common]\r\nselect=3\r\nplan0=rig\r\nplan3=二号线\r\n", "使用方案: 二号线\r\n"},
        {"[Common]\r\nselect=5\r\nplan0=rig\r\n", "未选择下载方案，使用 bin/ 下的默认文件\r\n"},
        {"[Net]\r\nPCIP=10.0.0.5\r\n", "未选择下载方案，使用 bin/ 下的默认文件\r\n"},
    };
    for (const auto& [ini, first] : cases) {
        SCOPED_TRACE(first);
        // The ini is written in GBK so the Chinese plan name reads back; a failed conversion would
        // write an empty file.
        WriteStationFile("download.ini", Utf8ToGbk(ini).value_or(""));
        CScriptedBoard board;
        const Outcome out = RunJob(board, {0, 0, 0, 0, 0});
        EXPECT_EQ(out.log.substr(0, std::string(first).size()), first) << out.log;
    }
}

TEST_F(DownloadJob, ANewJobCanStartAfterAStop)
{
    CScriptedBoard board;
    board.AddRule("tftp 0x20008000 zImage", Answer::Endless);
    CRecordingConsole text;
    Rig rig(text, board.Port());
    ASSERT_EQ(rig.engine.StartDownloadThread(), 1);
    // A second start while a job runs is refused with 0.
    EXPECT_EQ(rig.engine.StartDownloadThread(), 0); // never two jobs at once
    // Wait (bounded) until the board is in the endless kernel fetch.
    const auto inTheFetch = [&] {
        const Lines cmds = board.Commands();
        return !cmds.empty() && cmds.back().rfind("tftp 0x20008000 zImage", 0) == 0;
    };
    for (int i = 0; i < 6000 && !inTheFetch(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(inTheFetch()) << text.Text();
    rig.engine.StopDownload();
    board.Halt();

    CScriptedBoard second;
    CSerial& serial = rig.serial;
    // The console and engine keep using rig.serial, so it is closed and reopened on the second
    // board's port rather than replaced.
    serial.Close();
    ASSERT_EQ(serial.Open(second.Port(), 115200, 8, 0, 0), 1);
    // Clearing these flags leaves the second job only the stages of the flags not cleared here; it
    // must end with the completion line.
    rig.engine.LinuxKernel = 0;
    rig.engine.FileSystem = 0;
    rig.engine.Bootargs = 0;
    ASSERT_EQ(rig.engine.StartDownloadThread(), 1);
    ASSERT_TRUE(rig.engine.WaitJobEnd(120000));
    EXPECT_EQ(rig.engine.LastJobResult(), 1);
    EXPECT_TRUE(rig.sink.Flush());
    EXPECT_TRUE(EndsWith(text.Text(), "->系统下载完成<-\r\n"));
}

} // namespace

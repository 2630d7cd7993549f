// Whole download jobs through the station's own steps (start-up, pre-start checks, plan,
// engine) against the simulated board on a pseudo-terminal, its images fetched from the
// station's TFTP server on loopback. What reached the simulated flash is compared byte for
// byte with the station's files, and the log line for line.
#include "FastDialogue.h"
#include "ProcessStation.h"
#include "RecordingConsole.h"
#include "SimBench.h"
#include "RtuSimulator.h"
#include "TestBytes.h"
#include "TextMatch.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

// kMac0, kMac1 and kBootargs go into the plan through WriteStation and are then expected back in
// the board's saved environment.
const std::string kMac0 = "02:4b:56:00:00:01";
const std::string kMac1 = "02:4b:56:00:00:02";
const std::string kBootargs = "console=ttyS0,115200 root=/dev/mtdblock3 rootfstype=jffs2";

struct Images {
    std::vector<std::uint8_t> flashboot, uboot, kernel, fileSystem, test;
};

// The station's images and download.ini (one plan, the board on loopback).
Images WriteStation(std::size_t kernelSize = 300 * 1024)
{
    // Seeds 1 to 5 keep the images distinct from one another. The file system is 1 MiB plus 123
    // bytes, so its length is not a round size.
    Images images{RandomBytes(20 * 1024, 1), RandomBytes(300 * 1024, 2), RandomBytes(kernelSize, 3),
                  RandomBytes(1024 * 1024 + 123, 4), RandomBytes(100 * 1024, 5)};
    WriteStationBytes("bin/flashboot.bin", images.flashboot);
    WriteStationBytes("bin/u-boot.bin", images.uboot);
    WriteStationBytes("bin/zImage", images.kernel);
    WriteStationBytes("bin/target.img", images.fileSystem);
    WriteStationBytes("bin/test.bin", images.test);
    // Image paths are written with backslashes, as the ini format keeps them. The file has no
    // [Serial] section.
    WriteStationFile("download.ini",
                     "[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                     "[Common]\r\nselect=0\r\nplan0=e2e\r\n[e2e]\r\n"
                     "flashboot.bin=\\bin\\flashboot.bin\r\nu-boot.bin=\\bin\\u-boot.bin\r\n"
                     "zImage=\\bin\\zImage\r\ntarget.img=\\bin\\target.img\r\ntest.bin=\\bin\\test.bin\r\n"
                     "mac0=" + kMac0 + "\r\nmac1=" + kMac1 + "\r\nbootargs=" + kBootargs + "\r\n");
    return images;
}

// A station and a board wired together as on the factory bench.
struct Bench : SimBench {
    // Each Bench gets a fresh board state folder, so nothing written to flash carries over between
    // Benches.
    explicit Bench(rtusim::FaultSettings faults = {}) : SimBench(FreshFolder("board"), std::move(faults)) {}
};

class DownloadE2e : public ::testing::Test {
protected:
    // UseSecondMac is global, so it is set before every test rather than left to earlier state.
    // The eth1addr and ethaddr1 expectations below are written with it on.
    void SetUp() override { UseSecondMac = 1; }
};

TEST_F(DownloadE2e, DefaultDownloadFillsNorAndSavesTheEnvironment)
{
    const Images images = WriteStation();
    Bench bench;
    // Download returns 1 on success. The log is printed when it does not.
    ASSERT_EQ(bench.Download(), 1) << bench.Log();
    // Each image sits at its own NOR offset: flashboot 0x10000000, u-boot 0x10020000, kernel
    // 0x10100000, file system 0x10400000.
    EXPECT_EQ(bench.Nor(0x10000000, images.flashboot.size()), images.flashboot);
    EXPECT_EQ(bench.Nor(0x10020000, images.uboot.size()), images.uboot);
    EXPECT_EQ(bench.Nor(0x10100000, images.kernel.size()), images.kernel);
    EXPECT_EQ(bench.Nor(0x10400000, images.fileSystem.size()), images.fileSystem);
    // The rest of the boot range stays erased.
    const auto gap = bench.Nor(0x10000000 + static_cast<std::uint32_t>(images.flashboot.size()), 0x1000);
    EXPECT_TRUE(std::all_of(gap.begin(), gap.end(), [](std::uint8_t b) { return b == 0xFF; }));

    const rtusim::EnvMap env = bench.board->SavedEnv();
    // The count test yields "" for a missing key, so a failure prints a comparison instead of at()
    // throwing.
    EXPECT_EQ(env.count("serverip") ? env.at("serverip") : "", "127.0.0.1");
    EXPECT_EQ(env.count("ipaddr") ? env.at("ipaddr") : "", "127.0.0.1");
    EXPECT_EQ(env.count("ethaddr") ? env.at("ethaddr") : "", kMac0);
    EXPECT_EQ(env.count("eth1addr") ? env.at("eth1addr") : "", kMac1);
    // The saved bootargs are the plan's bootargs with ethaddr0 and ethaddr1 appended.
    EXPECT_EQ(env.count("bootargs") ? env.at("bootargs") : "",
              kBootargs + " ethaddr0=" + kMac0 + " ethaddr1=" + kMac1);
    EXPECT_TRUE(EndsWith(bench.Log(), "->保存系统启动参数成功!\r\n->系统下载完成<-\r\n"))
        << bench.Log();
    EXPECT_TRUE(bench.Boxes().empty());
}

TEST_F(DownloadE2e, ImagesAndSettingsChangedAfterThePlanWasReadChangeNothing)
{
    const Images images = WriteStation();
    Bench bench;
    // PrepareDownload reads the plan and images. The edits below come afterwards, and the job must
    // still deliver what was read here.
    ASSERT_EQ(bench.station->PrepareDownload(), 1);
    // While the operator picks the items, the kernel is cut short, the file system rewritten
    // and the plan's addresses edited (by hand, or by the options sheet).
    WriteStationBytes("bin/zImage", std::vector<std::uint8_t>(images.kernel.begin(), images.kernel.begin() + 5000));
    WriteStationBytes("bin/target.img", RandomBytes(images.fileSystem.size() + 9000, 77));
    CIniFile ini(IniPath());
    ini.WriteString("e2e", "mac0", "02:4b:56:00:00:99");
    ini.WriteString("e2e", "bootargs", "console=ttyS1");
    // Only the original sizes are compared below, so the longer rewritten file system could not
    // pass by accident.
    ASSERT_EQ(bench.station->StartDownload({}), 1);
    ASSERT_TRUE(bench.station->Engine().WaitJobEnd(300000));
    ASSERT_EQ(bench.station->Engine().LastJobResult(), 1) << bench.Log();
    EXPECT_EQ(bench.Nor(0x10100000, images.kernel.size()), images.kernel);
    EXPECT_EQ(bench.Nor(0x10400000, images.fileSystem.size()), images.fileSystem);
    const rtusim::EnvMap env = bench.board->SavedEnv();
    EXPECT_EQ(env.count("bootargs") ? env.at("bootargs") : "",
              kBootargs + " ethaddr0=" + kMac0 + " ethaddr1=" + kMac1);
}

TEST_F(DownloadE2e, TestImageGoesToNand)
{
    const Images images = WriteStation();
    Bench bench;
    // With this item selection, the test image lands in NAND at 0x80000 and no cp.b command
    // reaches the board.
    ASSERT_EQ(bench.Download({0, 1, 1, 1, 1}), 1) << bench.Log();
    EXPECT_EQ(bench.board->ReadNand(0x80000, images.test.size()), images.test);
    for (const auto& command : bench.board->Commands())
        EXPECT_EQ(command.find("cp.b"), std::string::npos) << command;
    EXPECT_TRUE(EndsWith(bench.Log(), "\r\n->下载test程序成功.\r\n->系统测试程序下载完成<-\r\n"));
}

TEST_F(DownloadE2e, NoItemsOnlyPreparesTheBoard)
{
    WriteStation();
    Bench bench;
    // With nothing selected, the board receives only the two address setenv commands.
    ASSERT_EQ(bench.Download({0, 0, 0, 0, 0}), 1) << bench.Log();
    EXPECT_EQ(bench.board->Commands(),
              (std::vector<std::string>{"setenv serverip 127.0.0.1", "setenv ipaddr 127.0.0.1"}));
    EXPECT_TRUE(EndsWith(bench.Log(), "\r\n->下载准备工作已经就绪\r\n->系统下载完成<-\r\n"));
}

TEST_F(DownloadE2e, FailuresEndTheJobWithTheirLine)
{
    struct Case {
        const char* fault;
        const char* lastLine;
    };
    // Each fault spec is parsed by ParseFault, and lastLine is the text the log must end with.
    const Case cases[] = {
        {"no-banner", "->TreskBoot启动失败.\r\n->检查NET0网线是否插好\r\n"},
        {"can=erase 0x10100000", "Linux:擦除flash失败!\r\n"},
    };
    // Each case writes the station anew and builds its own Bench, so one case's fault never
    // reaches the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        WriteStation();
        rtusim::FaultSettings faults;
        std::string error;
        ASSERT_TRUE(rtusim::ParseFault(c.fault, &faults, &error)) << error;
        Bench bench(faults);
        // A failed job returns 0 and must never log the completion line.
        EXPECT_EQ(bench.Download(), 0);
        EXPECT_TRUE(EndsWith(bench.Log(), c.lastLine)) << bench.Log();
        EXPECT_EQ(bench.Log().find("->系统下载完成<-"), std::string::npos);
    }
}

TEST_F(DownloadE2e, OversizeKernelIsRefusedAndItsFlashStaysUntouched)
{
    // 0x250000 is 2424832 bytes, the figure the refusal line below reports.
    WriteStation(0x250000); // rounded up it needs 0x251000 bytes
    Bench bench;
    // Snapshots the kernel region, so the test can show the refusal came before any erase or
    // write.
    const auto before = bench.Nor(0x10100000, 0x250000);
    EXPECT_EQ(bench.Download(), 0);
    EXPECT_EQ(bench.Nor(0x10100000, 0x250000), before);
    for (const auto& command : bench.board->Commands())
        EXPECT_EQ(command.find("zImage"), std::string::npos) << command;
    EXPECT_NE(bench.Log().find("->zImage 太大: 2424832 字节"), std::string::npos) << bench.Log();
}

TEST_F(DownloadE2e, StopInTheMiddleOfALongCopy)
{
    WriteStation();
    rtusim::FaultSettings faults;
    faults.flashDelayMs = 4; // 257 progress bytes for the file system: about a second
    Bench bench(faults);
    ASSERT_EQ(bench.station->PrepareDownload(), 1);
    ASSERT_EQ(bench.station->StartDownload({}), 1);
    // Polls every 2 ms, at most 30000 times (about a minute), until the file-system copy has
    // started or the job has ended.
    for (int i = 0; i < 30000; ++i) {
        const auto commands = bench.board->Commands();
        if (!commands.empty() && commands.back().rfind("cp.b 20008000 10400000", 0) == 0)
            break;
        if (!bench.station->Engine().IsDownloadRunning())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The loop can also stop because the job ended or time ran out. These two assertions make sure
    // it stopped on the copy.
    ASSERT_FALSE(bench.board->Commands().empty()) << bench.Log();
    ASSERT_EQ(bench.board->Commands().back().rfind("cp.b 20008000 10400000", 0), 0u) << bench.Log();

    // Start must be allowed again right after the stop returns.
    bench.station->StopDownload();
    EXPECT_TRUE(bench.station->CanStart());
    const auto commandsAtStop = bench.board->Commands();
    const auto bytesAtStop = bench.board->BytesReceived();

    // Destroying the station joins its job thread. After that, the command list and byte count
    // must match the snapshots, showing the stop really halted traffic to the board.
    bench.station.reset(); // joins the job's thread
    EXPECT_EQ(bench.board->Commands(), commandsAtStop);
    EXPECT_EQ(bench.board->BytesReceived(), bytesAtStop);
    const std::string log = bench.Log();
    EXPECT_TRUE(EndsWith(log, "\r\n用户停止下载。\r\n")) << log;
    // A stop is logged as a user stop, not as a write failure.
    EXPECT_EQ(log.find("SysFs:写Nor Flash失败"), std::string::npos);
    EXPECT_EQ(log.find("->系统下载完成<-"), std::string::npos);
}

TEST_F(DownloadE2e, PortCloseAndExitQuestionWhileAJobRuns)
{
    WriteStation();
    rtusim::FaultSettings faults;
    faults.flashDelayMs = 2;
    Bench bench(faults);
    ASSERT_EQ(bench.station->PrepareDownload(), 1);
    ASSERT_EQ(bench.station->StartDownload({}), 1);
    // While a job runs, start and port close are refused and only stop is offered.
    EXPECT_FALSE(bench.station->CanStart());
    EXPECT_TRUE(bench.station->CanStop());
    EXPECT_FALSE(bench.station->CanClosePort());
    std::vector<std::string> asked;
    // With a job running, ConfirmExit puts exactly one question to the callback. Answering false
    // makes it return 0.
    EXPECT_EQ(bench.station->ConfirmExit([&](const std::string& q) { asked.push_back(q); return false; }), 0);
    EXPECT_EQ(asked, std::vector<std::string>{"正在下载，确认退出吗？"});

    // The close waits for the job: the job goes on to its end, then the port is closed.
    bench.station->ClosePort();
    // ClosePort returns while the job is still running and leaves the port open.
    EXPECT_EQ(bench.station->Serial().IsOpen(), 1);
    ASSERT_TRUE(bench.station->Engine().WaitJobEnd(300000));
    EXPECT_EQ(bench.station->Engine().LastJobResult(), 1) << bench.Log();
    // The port closes only once the job has ended, with its result 1.
    EXPECT_EQ(bench.station->Serial().IsOpen(), 0);
    EXPECT_TRUE(bench.station->CanStart());
}

TEST_F(DownloadE2e, PreStartChecksRefuseWithTheirMessages)
{
    WriteStation();
    {
        Bench bench;
        // An empty PCIP refuses the download with a single box that names the ini path.
        CIniFile(IniPath()).WriteString("Net", "PCIP", "");
        EXPECT_EQ(bench.station->PrepareDownload(), 0);
        EXPECT_EQ(bench.Boxes(), std::vector<std::string>{
                                     "未指定计算机IP\r\n" + IniPath() +
                                     " 中 [Net] PCIP 为空：请在 工具->选项 的 通讯 页填写与 RTU 同一网段的本机地址"});
    }
    {
        Bench bench;
        // Points the serial port at a path inside the station folder that does not exist.
        SerialPortName.Set(StationHome() + "/no-such-port");
        EXPECT_EQ(bench.station->PrepareDownload(), 0);
        EXPECT_EQ(bench.Boxes(),
                  std::vector<std::string>{"串口无法打开，请重新配置串口\r\n通过菜单 工具->选项\r\n串口 " + StationHome() +
                                           "/no-such-port 不存在 (No such file or directory)：请在 工具->选项 的 "
                                           "通讯 页 改为板卡所连的串口"});
    }
    {
        // A second copy of the station: the first one holds the TFTP port.
        Bench bench;
        // The first station's bound port is handed to the second through the environment, so the
        // second's bind collides.
        const std::string port = std::to_string(bench.station->Tftp().BoundPort());
        ::setenv("KELVANE_TFTP_PORT", port.c_str(), 1);
        CRecordingConsole notes;
        {
            // The second station lives in an inner scope, so it is destroyed before the
            // environment is reset. The console is detached from it before that happens.
            CStation second(FastDialogueTiming());
            second.Sink().Listen(&notes);
            second.StartUp();
            EXPECT_EQ(second.PrepareDownload(), 0);
            second.Sink().Listen(nullptr);
        }
        ::setenv("KELVANE_TFTP_PORT", "0", 1);
        // Each text says port 69; the line after it names the real port and its cause.
        const std::string taken = "\r\nUDP 端口 " + port +
                                  " 已被其他程序占用 (Address already in use)：请关闭占用它的程序 (如系统的 TFTP "
                                  "服务或另一个下载程序)，或用 KELVANE_TFTP_PORT 指定其他端口";
        // Both boxes end with the same suffix, which names the real port that was taken.
        EXPECT_EQ(notes.Boxes(),
                  (std::vector<std::string>{"tftp服务启动失败，可能打开了多个下载程序或者UDP端口69被其他程序占用" + taken,
                                            "TFTP服务无法启动，请确认UDP端口(69)是否被占用" + taken}));
    }
}

TEST_F(DownloadE2e, StartUpWritesBackAMissingPort)
{
    // An ini with no [Serial] section at all.
    WriteStationFile("download.ini", "[Net]\r\nPCIP=127.0.0.1\r\n");
    CStation station(FastDialogueTiming());
    station.StartUp();
    // StartUp writes COM1 back both into the ini file and into SerialPortName.
    EXPECT_EQ(CIniFile(IniPath()).GetString("Serial", "Port", ""), "COM1");
    EXPECT_EQ(SerialPortName.Get(), "COM1");
    // With no job running, ConfirmExit returns 1 even though the callback would answer false.
    EXPECT_EQ(station.ConfirmExit([](const std::string&) { return false; }), 1);
}

} // namespace

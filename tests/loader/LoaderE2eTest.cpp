// The loader job end to end: the station's own start (CStation::StartLoader, as the
// window's "开始下载Loader") against a blank simulated board waiting in its boot ROM, on the
// debug UART and on the USB link. What reached the simulated NAND is compared byte for byte,
// the log line for line.
#include "FastDialogue.h"
#include "ProcessStation.h"
#include "RecordingConsole.h"
#include "RomBoard.h"
#include "TestBytes.h"
#include "TextMatch.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "serial/Serial.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

namespace {

using rtusim::BootRomOptions;
using Link = BootRomOptions::Link;

constexpr std::size_t kHeader = 208;
constexpr std::size_t kBuffer = 128 * 1024; // the NAND applet's buffer: one erase block

const std::string kStart = "开始下载TreskBoot......\r\n";
const std::string kChipOk = "->Chip ID match.\r\n";
const std::string kPowerHint = "-> RTU未上电 or Nand拨码忘记先拨到OFF再上电.\r\n";
const std::string kExtramOk = "->Extram Ok.\r\n";
const std::string kNandOk = "->NandFlash Init Ok.\r\n";
const std::string kEraseOk = "->NandFlash Erase Ok.\r\n";
const std::string kWriteOk = "->NandFlash Write OK.\r\n";
const std::string kExit = "->Exit\r\n";
const std::string kOk = "TreskBoot下载Ok.\r\n\r\n";
const std::string kFailed = "TreskBoot下载Failed.\r\n\r\n";

std::vector<std::uint8_t> BootHeader()
{
    std::vector<std::uint8_t> header;
    for (int i = 0; i < 52; ++i)
        header.insert(header.end(), {0x05, 0x04, 0x08, 0xC0});
    return header;
}

const bool kAppletsReady = [] {
    std::string error;
    return rtusim::WriteStandInApplets(StationHome(), 4096, &error);
}();

std::string AppletPath(const char* name)
{
    return StationHome() + "/tcl_lib/at91sam9x25-ek/" + name;
}

// Takes an applet file away for the life of the object.
class MissingApplet {
public:
    explicit MissingApplet(const char* name) : path_(AppletPath(name)), hidden_(path_ + ".away")
    {
        std::filesystem::rename(path_, hidden_);
    }
    ~MissingApplet() { std::filesystem::rename(hidden_, path_); }

private:
    std::string path_;
    std::string hidden_;
};

// A station and a blank board wired together as on the factory bench.
struct Bench {
    CRecordingConsole log;
    std::unique_ptr<RomBoard> board;
    std::unique_ptr<CStation> station;

    explicit Bench(BootRomOptions options = {}, const std::vector<std::uint8_t>* loader = nullptr)
    {
        EXPECT_TRUE(kAppletsReady);
        board = std::make_unique<RomBoard>(FreshFolder("board"), options);
        if (loader != nullptr)
            WriteStationBytes("bin/loader.bin", *loader);
        else
            RemoveStationFile("bin/loader.bin");
        WriteStationFile("download.ini", "[Serial]\r\nPort=" + board->Port() +
                                             "\r\n[Common]\r\nselect=0\r\nplan0=boot\r\n[boot]\r\n"
                                             "loader.bin=\\bin\\loader.bin\r\n");
        SerialPortName.Set(board->Port());
        station = std::make_unique<CStation>(FastDialogueTiming());
        station->Sink().Listen(&log);
        MonitorTiming timing;
        timing.replyMs = 500;
        timing.connectMs = 300;
        timing.goMs = 10000;
        station->Engine().Samba().SetTiming(timing);
    }
    ~Bench()
    {
        station.reset(); // the job ends before the board goes
        board.reset();
    }

    // Runs the loader job to its end; returns its log.
    std::string Run()
    {
        const std::size_t from = log.Text().size();
        EXPECT_EQ(station->StartLoader(), 1);
        EXPECT_TRUE(station->Engine().WaitLoaderEnd(120000));
        EXPECT_TRUE(log.WaitFor("TreskBoot下载", from));
        EXPECT_EQ(station->Sink().IsBusy2(), 0) << "the busy state is cleared";
        return log.Text().substr(from);
    }
};

std::string Repeat(const std::string& line, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += line;
    return out;
}

} // namespace

TEST(LoaderE2e, WritesTheBootHeaderAndLoaderIntoNandOnBothLinks)
{
    for (const Link link : {Link::Uart, Link::Usb}) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{300000}}) {
            SCOPED_TRACE(std::string(link == Link::Uart ? "UART" : "USB") + ", loader.bin of " +
                         std::to_string(size) + " bytes");
            const std::vector<std::uint8_t> loader = RandomBytes(size, static_cast<unsigned>(size + 1));
            BootRomOptions options;
            options.link = link;
            Bench bench(options, &loader);
            const std::size_t chunks = (size + kHeader + kBuffer - 1) / kBuffer;
            EXPECT_EQ(bench.Run(), kStart + kChipOk + kExtramOk + kNandOk + kEraseOk + Repeat(kWriteOk, chunks) +
                                       kExit + kOk);
            EXPECT_EQ(bench.station->Engine().LastJobResult(), 1);

            std::vector<std::uint8_t> expected = BootHeader();
            expected.insert(expected.end(), loader.begin(), loader.end());
            EXPECT_EQ(bench.board->ReadNand(0, expected.size()), expected);
            // Nothing past the image: the rest of the first erase block stays erased.
            const std::vector<std::uint8_t> after = bench.board->ReadNand(expected.size(), 64);
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0xFF; }));
        }
    }
}

TEST(LoaderE2e, EachFailureGivesItsLinesAndTheFailedLine)
{
    struct Case {
        const char* name;
        const char* fault;       // a boot-ROM fault, or empty
        const char* missing;     // an applet file taken away, or empty
        bool noLoader;           // loader.bin missing
        std::string tail;        // the log after kStart ... up to the closing line
    };
    const std::string toNand = kChipOk + kExtramOk + kNandOk;
    const Case cases[] = {
        {"chip ID outside the masked bits", "rom-chip-id=0x819A15A1", "", false, kPowerHint},
        {"no answer", "rom-silent", "", false, kPowerHint},
        {"low-level-init file missing", "", "applet-lowlevelinit-sam9x25.bin", false,
         kChipOk + "->Failed to open lowlevelinit file.\r\n" + kExit},
        {"low-level-init status", "rom-fail=lowlevel", "", false, kChipOk + kExit},
        {"external-RAM file missing", "", "applet-extram-sam9x25.bin", false,
         kChipOk + "->Failed to open extram file.\r\n" + kExit},
        {"external-RAM status", "rom-fail=extram", "", false, kChipOk + "->Extram Error.\r\n" + kExit},
        {"NAND file missing", "", "applet-nandflash-sam9x25.bin", false, kChipOk + kExtramOk + kExit},
        {"NAND init read-back fails", "rom-vanish=nandinit+1", "", false,
         kChipOk + kExtramOk + "->NandFlash Init Error.检查Flash拨码?\r\n" + kExit},
        {"NAND init status", "rom-fail=nandinit", "", false, kChipOk + kExtramOk + "->NandFlash Init Failed.\r\n" + kExit},
        {"erase status", "rom-fail=erase", "", false, toNand + "->NandFlash Erase NG.\r\n" + kExit},
        {"loader.bin missing", "", "", true, toNand + kEraseOk + "->Failed to open the Tboot file \r\n" + kExit},
        {"write status", "rom-fail=write@2", "", false, toNand + kEraseOk + kWriteOk + "->NandFlash Write NG.\r\n" + kExit},
        {"write reports 0 bytes", "rom-write-zero", "", false,
         toNand + kEraseOk + kWriteOk + "->NandFlash写入字节数不对(应写131072字节,报告0字节)，请将板卡重新上电后再开始\r\n" + kExit},
        {"link gone in a transfer", "rom-vanish=2000", "", false, kChipOk + kExit},
        {"CAN in a transfer", "rom-can=3", "", false, kChipOk + kExit},
    };
    const std::vector<std::uint8_t> loader = RandomBytes(200000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootRomOptions options;
        if (*c.fault != '\0') {
            std::string error;
            ASSERT_TRUE(rtusim::ParseRomFault(c.fault, &options.faults, &error)) << error;
        }
        std::unique_ptr<MissingApplet> away;
        if (*c.missing != '\0')
            away = std::make_unique<MissingApplet>(c.missing);
        Bench bench(options, c.noLoader ? nullptr : &loader);
        EXPECT_EQ(bench.Run(), kStart + c.tail + kFailed);
        EXPECT_EQ(bench.station->Engine().LastJobResult(), 0);
    }
}

TEST(LoaderE2e, WhatTheLinkGetsOverAndStillSucceeds)
{
    struct Case {
        const char* name;
        const char* fault;
    };
    // A chip ID differing only in bits 0..4 and 16..19; blocks refused once and sent again.
    const Case cases[] = {{"chip ID in the masked bits", "rom-chip-id=0x819F05BF"}, {"NAKs", "rom-nak=20"}};
    const std::vector<std::uint8_t> loader = RandomBytes(3000, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootRomOptions options;
        std::string error;
        ASSERT_TRUE(rtusim::ParseRomFault(c.fault, &options.faults, &error)) << error;
        Bench bench(options, &loader);
        EXPECT_EQ(bench.Run(), kStart + kChipOk + kExtramOk + kNandOk + kEraseOk + kWriteOk + kExit + kOk);
    }
}

TEST(LoaderE2e, RefusesAPortInUseAndAPortNameTooLong)
{
    const std::vector<std::uint8_t> loader = RandomBytes(100, 3);
    {
        Bench bench({}, &loader);
        CSerial holder; // another program has the port
        ASSERT_EQ(holder.Open(bench.board->Port(), 115200, 8, 0, 0), 1);
        EXPECT_EQ(bench.Run(), kStart + "->" + bench.board->Port() + "打开失败,检测是否被占用\r\n" + kFailed);
    }
    {
        Bench bench({}, &loader);
        SerialPortName.Set("/dev/" + std::string(100, 'x'));
        EXPECT_EQ(bench.Run(), kStart + "->串口名称超过99个字符，请在 工具->选项 中改用较短的串口名称\r\n" + kFailed);
    }
}

TEST(LoaderE2e, AppletsInTheWorkingDirectoryComeFirst)
{
    // The working directory has an applet folder without the external-RAM applet; the station
    // folder has all three: the working directory's is the one used.
    const std::vector<std::uint8_t> loader = RandomBytes(100, 4);
    const std::string work = FreshFolder("work");
    std::string error;
    ASSERT_TRUE(rtusim::WriteStandInApplets(work, 4096, &error)) << error;
    std::filesystem::remove(work + "/tcl_lib/at91sam9x25-ek/applet-extram-sam9x25.bin");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(work);
    {
        Bench bench({}, &loader);
        EXPECT_EQ(bench.Run(), kStart + kChipOk + "->Failed to open extram file.\r\n" + kExit + kFailed);
    }
    std::filesystem::current_path(before);
}

TEST(LoaderE2e, ABlankBoardGetsItsLoaderThenBootsIntoUBootForTheDownload)
{
    ASSERT_EQ(::setenv("KELVANE_TFTP_PORT", "0", 1), 0);
    const std::vector<std::uint8_t> loader = RandomBytes(20000, 31);
    Bench bench({}, &loader);
    EXPECT_TRUE(EndsWith(bench.Run(), kExit + kOk));

    // Power cycle: the NAND now holds a valid boot header, so U-Boot starts; the download
    // job (preparation only) finds its banner and sets the addresses.
    rtusim::RtuSimulator& board = bench.board->Board();
    board.PowerCycle();
    CIniFile ini(IniPath());
    ini.WriteString("Net", "PCIP", "127.0.0.1");
    ini.WriteString("Net", "RTUIP", "127.0.0.1");
    const std::size_t from = bench.log.Text().size();
    ASSERT_EQ(bench.station->PrepareDownload(), 1);
    ASSERT_EQ(bench.station->StartDownload(DownloadItems{0, 0, 0, 0, 0}), 1);
    ASSERT_TRUE(bench.station->Engine().WaitJobEnd(60000));
    EXPECT_TRUE(bench.log.WaitFor("->系统下载完成<-\r\n", from)) << bench.log.Text().substr(from);
    EXPECT_FALSE(board.InBootRom());
    EXPECT_EQ(board.RunningEnv().at("serverip"), "127.0.0.1");
    std::vector<std::uint8_t> expected = BootHeader();
    expected.insert(expected.end(), loader.begin(), loader.end());
    EXPECT_EQ(bench.board->ReadNand(0, expected.size()), expected);
}

TEST(LoaderE2e, TheStopLeavesTheLoaderJobAloneAndNoSecondJobStarts)
{
    // A board that never answers: the job waits in its chip-ID read far longer than the test.
    BootRomOptions options;
    options.faults.silent = true;
    const std::vector<std::uint8_t> loader = RandomBytes(100, 5);
    Bench bench(options, &loader);
    MonitorTiming slow;
    slow.connectMs = 10;
    slow.replyMs = 600000;
    bench.station->Engine().Samba().SetTiming(slow);
    CDownload& engine = bench.station->Engine();
    ASSERT_EQ(bench.station->StartLoader(), 1);
    EXPECT_EQ(engine.StartLoaderThread(), 0);
    EXPECT_EQ(engine.StartDownloadThread(), 0);
    engine.StopDownload();
    EXPECT_TRUE(engine.IsLoaderRunning());
    EXPECT_EQ(bench.station->Sink().IsBusy2(), 1) << "the busy state stays with the loader job";
    EXPECT_FALSE(bench.station->CanStop());

    // Closing the station cuts the job's wait short; it still writes its closing line.
    bench.station.reset();
    EXPECT_TRUE(bench.log.WaitFor(kFailed));
    EXPECT_EQ(bench.log.Text(), kStart + kPowerHint + kFailed);
}

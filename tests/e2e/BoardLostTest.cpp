// A whole download job whose board goes away in the middle of a flash copy: the simulated
// board is switched off (its end of the console link closes) or restarts by itself (its boot
// text comes). The job ends at once with the cause and the stage's failure line, not after
// the copy's silence budget, which here lasts hours.
#include "FastDialogue.h"
#include "ProcessStation.h"
#include "RecordingConsole.h"
#include "RtuSimulator.h"
#include "TestBytes.h"
#include "TextMatch.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The station's TFTP server takes any free port; the board is told which.
const bool kAnyTftpPort = ::setenv("KELVANE_TFTP_PORT", "0", 1) == 0;

const std::string kLinkLostLine = "->串口连接中断（串口设备已关闭或被拔出），请检查串口线后重新下载\r\n";
const std::string kRestartLine = "->RTU在执行命令时重新启动，请检查RTU电源后重新下载\r\n";
const std::string kCopyFailedLine = "SysFs:写Nor Flash失败!\r\n";
const std::string kCopyCommand = "cp.b 20008000 10400000";

class CSilentNotifier : public INotifier {
public:
    void MessageBox(const std::string& text) override { ADD_FAILURE() << "message box: " << text; }
};

void WriteStation()
{
    WriteStationBytes("bin/flashboot.bin", RandomBytes(20 * 1024, 11));
    WriteStationBytes("bin/u-boot.bin", RandomBytes(200 * 1024, 12));
    WriteStationBytes("bin/zImage", RandomBytes(100 * 1024, 13));
    WriteStationBytes("bin/target.img", RandomBytes(1024 * 1024, 14));
    WriteStationFile("download.ini",
                     "[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                     "[Common]\r\nselect=0\r\nplan0=lost\r\n[lost]\r\n"
                     "flashboot.bin=\\bin\\flashboot.bin\r\nu-boot.bin=\\bin\\u-boot.bin\r\n"
                     "zImage=\\bin\\zImage\r\ntarget.img=\\bin\\target.img\r\n"
                     "mac0=02:4b:56:00:00:11\r\nmac1=02:4b:56:00:00:12\r\nbootargs=console=ttyS0,115200\r\n");
}

// The test pacing, except that no silence ends a command: a day of it.
XModemTiming NoSilenceLimit()
{
    XModemTiming t = FastDialogueTiming();
    t.commandIdleMs = 24 * 3600 * 1000;
    return t;
}

TEST(BoardLost, DuringACopyTheJobEndsAtOnceWithTheCause)
{
    struct Case {
        const char* name;
        std::function<void(rtusim::RtuSimulator&)> loseBoard;
        std::string cause;
    };
    const Case cases[] = {
        {"board switched off, its link closed", [](rtusim::RtuSimulator& b) { b.Stop(); }, kLinkLostLine},
        {"board restarted", [](rtusim::RtuSimulator& b) { b.Restart(); }, kRestartLine},
    };
    ASSERT_TRUE(kAnyTftpPort);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteStation();
        CRecordingConsole log;
        CSilentNotifier notes;
        auto station = std::make_unique<CStation>(notes, NoSilenceLimit());
        station->Sink().AttachToMainWindow(nullptr, &log);
        ASSERT_EQ(station->Tftp().Start(), 1);
        std::string error;
        rtusim::SimOptions options;
        options.stateDir = FreshFolder("board");
        options.tftpPort = station->Tftp().BoundPort();
        // The file system's copy starts and then stalls, as on a board that is about to go:
        // only what happens to the board can end it.
        ASSERT_TRUE(rtusim::ParseFault("silent=" + kCopyCommand + "@8", &options.faults, &error)) << error;
        rtusim::RtuSimulator board(options);
        ASSERT_TRUE(board.Start(&error)) << error;
        CIniFile(IniPath()).WriteString("Serial", "Port", board.SlavePath());
        station->StartUp();
        ASSERT_EQ(station->PrepareDownload(), 1);
        ASSERT_EQ(station->StartDownload({}), 1);

        // Until the board has taken the file system's copy (bounded: 60 s).
        auto copying = [&] {
            const auto commands = board.Commands();
            return !commands.empty() && commands.back().rfind(kCopyCommand, 0) == 0;
        };
        for (int i = 0; i < 30000 && !copying() && station->Engine().IsDownloadRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(copying()) << log.Text();

        c.loseBoard(board);
        // Not the silence budget (hours): the job ends as soon as the station notices.
        ASSERT_TRUE(station->Engine().WaitJobEnd(60000)) << log.Text();
        EXPECT_EQ(station->Engine().LastJobResult(), 0);
        EXPECT_EQ(station->Sink().IsBusy2(), 0);
        // The stage's line is the job's last: once it has reached the console, all has.
        EXPECT_TRUE(log.WaitFor(c.cause + kCopyFailedLine)) << log.Text();
        const std::string text = log.Text();
        EXPECT_TRUE(EndsWith(text, c.cause + kCopyFailedLine)) << text;
        EXPECT_EQ(text.find("->系统下载完成<-"), std::string::npos);

        station.reset();   // the station goes before the board
        board.Stop();
    }
}

}  // namespace

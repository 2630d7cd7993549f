// The real window through a whole download against the simulated board, offscreen: the start
// command, the pre-start checks, the item dialog, the job, its events on the GUI thread. What
// reached the simulated flash is compared byte for byte with the station's images, and the
// console's last lines with the job's.
#include "FastDialogue.h"
#include "GuiTestKit.h"
#include "KelvaneV2View.h"
#include "MainFrm.h"
#include "PopDlgDownloadSelect.h"
#include "ProcessStation.h"
#include "ProgressBar.h"
#include "RtuSimulator.h"
#include "SinkBridge.h"
#include "TestBytes.h"
#include "config/IniFile.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QSignalSpy>
#include <QTest>

#include <string>
#include <vector>

namespace {

// The address the board's saved ethaddr must hold after the download.
const std::string kMac0 = "02:4b:56:00:00:01";
const std::string kMac1 = "02:4b:56:00:00:02";

TEST(WindowDownload, AWholeDownloadThroughTheWindow)
{
    const std::vector<std::uint8_t> flashboot = RandomBytes(20 * 1024, 11);
    const std::vector<std::uint8_t> uboot = RandomBytes(300 * 1024, 12);
    // Two sizes end off a 1 KiB boundary; ReadNor reads back exactly size() bytes, so a short tail
    // is compared as well.
    const std::vector<std::uint8_t> kernel = RandomBytes(700 * 1024 + 5, 13);
    const std::vector<std::uint8_t> fileSystem = RandomBytes(1024 * 1024 + 123, 14);
    WriteStationBytes("bin/flashboot.bin", flashboot);
    WriteStationBytes("bin/u-boot.bin", uboot);
    WriteStationBytes("bin/zImage", kernel);
    WriteStationBytes("bin/target.img", fileSystem);
    WriteStationFile("download.ini",
                     "[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                     "[Common]\r\nselect=0\r\nplan0=win\r\n[win]\r\n"
                     "flashboot.bin=\\bin\\flashboot.bin\r\nu-boot.bin=\\bin\\u-boot.bin\r\n"
                     "zImage=\\bin\\zImage\r\ntarget.img=\\bin\\target.img\r\n"
                     "mac0=" + kMac0 + "\r\nmac1=" + kMac1 + "\r\nbootargs=console=ttyS0,115200\r\n");

    CMainFrame frame(FastDialogueTiming());
    CStation& station = frame.View().Station();
    // The simulator is aimed at the port the station's TFTP server bound.
    ASSERT_EQ(station.Tftp().Start(), 1);
    rtusim::SimOptions options;
    options.stateDir = FreshFolder("window-board");
    options.tftpPort = station.Tftp().BoundPort();
    rtusim::RtuSimulator board(options);
    std::string error;
    ASSERT_TRUE(board.Start(&error)) << error;
    // The board's serial device goes into the ini before the window is shown.
    CIniFile(IniPath()).WriteString("Serial", "Port", board.SlavePath());

    QSignalSpy ended(&frame.View().Bridge(), &CSinkBridge::jobEnded);
    QSignalSpy progress(&frame.View().Bridge(), &CSinkBridge::progress);
    frame.show();
    // Waits for the progress pane's window, created after the frame's first timer tick, so the
    // job's percentages reach a created pane.
    ASSERT_TRUE(WaitUntil([&] { return frame.ProgressPane().HasWindow(); }));

    // Opens the item dialog; its 开始 button starts the job.
    frame.Action(32773)->trigger();
    CPopDlgDownloadSelect& items = frame.View().ItemDialog();
    ASSERT_TRUE(WaitUntil([&] { return items.isVisible(); }));
    QTest::mouseClick(ButtonNamed(&items, QStringLiteral("开始")), Qt::LeftButton);
    // The job starts once the records have been looked at, beside the GUI thread.
    ASSERT_TRUE(WaitUntil([&] { return frame.Action(32774)->isEnabled(); }));
    // While 32774 is enabled, 32773 is greyed.
    EXPECT_FALSE(frame.Action(32773)->isEnabled()) << "the start is greyed while the job runs";

    // Five minutes at most for the whole download; the console text is printed on timeout.
    ASSERT_TRUE(WaitUntil([&] { return ended.count() == 1; }, 300000)) << frame.View().toPlainText().toStdString();
    EXPECT_EQ(ended.at(0).at(0).toInt(), 1);
    // Once the job has ended the start action is enabled again and 32774 is greyed.
    ASSERT_TRUE(WaitUntil([&] { return frame.Action(32773)->isEnabled(); }));
    EXPECT_FALSE(frame.Action(32774)->isEnabled());
    EXPECT_TRUE(frame.Action(32775)->isEnabled()) << "the port stays open after a download";

    // Each image is read back from its own flash offset for exactly its length.
    EXPECT_EQ(board.ReadNor(0x10000000, flashboot.size()), flashboot);
    EXPECT_EQ(board.ReadNor(0x10020000, uboot.size()), uboot);
    EXPECT_EQ(board.ReadNor(0x10100000, kernel.size()), kernel);
    EXPECT_EQ(board.ReadNor(0x10400000, fileSystem.size()), fileSystem);
    const rtusim::EnvMap env = board.SavedEnv();
    // An absent ethaddr compares as an empty string, so the failure shows the missing key rather
    // than throwing.
    EXPECT_EQ(env.count("ethaddr") ? env.at("ethaddr") : "", kMac0);

    const QString text = frame.View().toPlainText();
    EXPECT_TRUE(text.endsWith(QStringLiteral("->保存系统启动参数成功!\n->系统下载完成<-\n"))) << text.toStdString();
    // The console text must hold no carriage return.
    EXPECT_FALSE(text.contains(QLatin1Char('\r')));
    // The transfers' percentages reached the pane; the last one was whole.
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toInt(), 100);
    // The pane shows value 100 and its message ends with (100%), and it stays visible after the
    // job.
    EXPECT_EQ(frame.ProgressPane().value(), 100);
    EXPECT_TRUE(frame.ProgressPane().Message().endsWith(QStringLiteral("(100%)")))
        << frame.ProgressPane().Message().toStdString();
    EXPECT_TRUE(frame.ProgressPane().isVisible());

    frame.close();
    board.Stop();
}

} // namespace

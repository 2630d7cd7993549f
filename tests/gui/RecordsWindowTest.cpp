// The records in the window: the question before a download that would send a MAC address a
// board already got (否 starts nothing, 是 starts the job, whose row follows), and the records
// view with its MAC search.
#include "FastDialogue.h"
#include "GuiTestKit.h"
#include "KelvaneV2View.h"
#include "MainFrm.h"
#include "PopDlgDownloadSelect.h"
#include "ProcessStation.h"
#include "RecordsDlg.h"
#include "RtuSimulator.h"
#include "SinkBridge.h"
#include "TestBytes.h"
#include "config/IniFile.h"
#include "records/RecordBook.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <string>

namespace {

// Written to the ini in lower case; the earlier record spells mac0 differently, and the question
// still names it.
const std::string kMac0 = "02:4b:56:00:00:31";
const std::string kMac1 = "02:4b:56:00:00:32";

void WriteStation()
{
    // Four images of distinct random content for the flashboot, u-boot, zImage and target.img
    // entries of plan "win".
    WriteStationBytes("bin/flashboot.bin", RandomBytes(8 * 1024, 31));
    WriteStationBytes("bin/u-boot.bin", RandomBytes(16 * 1024, 32));
    WriteStationBytes("bin/zImage", RandomBytes(16 * 1024, 33));
    WriteStationBytes("bin/target.img", RandomBytes(32 * 1024, 34));
    WriteStationFile("download.ini",
                     "[Net]\r\nPCIP=127.0.0.1\r\nRTUIP=127.0.0.1\r\n"
                     "[Common]\r\nselect=0\r\nplan0=win\r\n[win]\r\n"
                     "flashboot.bin=\\bin\\flashboot.bin\r\nu-boot.bin=\\bin\\u-boot.bin\r\n"
                     "zImage=\\bin\\zImage\r\ntarget.img=\\bin\\target.img\r\n"
                     "mac0=" + kMac0 + "\r\nmac1=" + kMac1 + "\r\nbootargs=console=ttyS0,115200\r\n");
    std::error_code ignored;
    // Drops earlier record files so each test sees only the rows it appends; the error_code
    // overload keeps a missing folder from throwing.
    std::filesystem::remove_all(StationHome() + "/records", ignored);
}

// A finished job of today that sent mac0 (in another spelling) and macOther.
CJobRecord EarlierJob(const std::string& result, const std::string& start)
{
    CJobRecord row;
    row.start = row.end = start;
    row.kind = CJobRecord::kDownload;
    row.plan = "earlier";
    row.serialPort = "/dev/ttyUSB3";
    // The same address as kMac0, in upper case with leading zeros dropped; mac1 differs from
    // kMac1, so only mac0 is named in the question.
    row.mac0 = "02:4B:56:0:0:31";
    row.mac1 = "02:4B:56:00:00:99";
    row.result = result;
    return row;
}

void Append(const CJobRecord& row)
{
    std::string error;
    // Append returns 1 on success; otherwise the error text is printed with the failure.
    ASSERT_EQ(CRecordBook().Append(row, error), 1) << error;
}

TEST(RecordsWindow, ReusedAddressIsAskedAboutBeforeTheJobStarts)
{
    WriteStation();
    // The same time string goes into the record and into the expected question and warning, so
    // both texts can be matched exactly.
    const std::string earlier = CRecordBook::Now();
    Append(EarlierJob(CJobRecord::kSucceeded, earlier));

    CMainFrame frame(FastDialogueTiming());
    CStation& station = frame.View().Station();
    // The simulator is pointed at the port the station's TFTP server bound.
    ASSERT_EQ(station.Tftp().Start(), 1);
    rtusim::SimOptions options;
    options.stateDir = FreshFolder("records-window-board");
    options.tftpPort = station.Tftp().BoundPort();
    rtusim::RtuSimulator board(options);
    std::string error;
    ASSERT_TRUE(board.Start(&error)) << error;
    // The simulated board's serial device is written into the ini before the window is shown.
    CIniFile(IniPath()).WriteString("Serial", "Port", board.SlavePath());
    QSignalSpy ended(&frame.View().Bridge(), &CSinkBridge::jobEnded);
    frame.show();

    // The question names mac0 in the ini's spelling, not the record's, followed by the earlier
    // start time and the plan name; Answer needs this exact text.
    const QString question = QStringLiteral("下列 MAC 地址已写入过其他板卡:\nmac0 ") + QString::fromStdString(kMac0) +
                             QStringLiteral(" (") + QString::fromStdString(earlier) +
                             QStringLiteral("，方案 earlier)\n若是返修同一块板，可以继续。仍要开始下载吗？");
    // The path from the start action through the item dialog's 开始 button, used once for each
    // answer.
    auto startThroughItems = [&] {
        frame.Action(32773)->trigger();
        CPopDlgDownloadSelect& items = frame.View().ItemDialog();
        EXPECT_TRUE(WaitUntil([&] { return items.isVisible(); }));
        QTest::mouseClick(ButtonNamed(&items, QStringLiteral("开始")), Qt::LeftButton);
    };

    // 否: nothing starts, the warning stays in the console.
    startThroughItems();
    ASSERT_TRUE(Answer(question, QStringLiteral("否")));
    // After 否 the start action stays enabled, no download is running and the board received no
    // command.
    EXPECT_TRUE(frame.Action(32773)->isEnabled());
    EXPECT_FALSE(station.Engine().IsDownloadRunning());
    EXPECT_TRUE(board.Commands().empty());
    const QString warning = QStringLiteral("->警告: mac0 ") + QString::fromStdString(kMac0) + QStringLiteral(" 已在 ") +
                            QString::fromStdString(earlier) + QStringLiteral(" 开始的下载作业中写入过板卡(方案 earlier");
    ASSERT_TRUE(WaitUntil([&] { return frame.View().toPlainText().contains(warning); }))
        << frame.View().toPlainText().toStdString();

    // 是: the job runs, and its row joins the records.
    startThroughItems();
    ASSERT_TRUE(Answer(question, QStringLiteral("是")));
    // Five minutes at most for the whole download; the console text is printed if it never ends.
    ASSERT_TRUE(WaitUntil([&] { return ended.count() == 1; }, 300000)) << frame.View().toPlainText().toStdString();
    EXPECT_EQ(ended.at(0).at(0).toInt(), 1);
    const std::vector<CJobRecord> rows = CRecordBook().Read();
    // The earlier row plus the new job's row, which comes second and stores mac0 in the ini's
    // spelling.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].result, CJobRecord::kSucceeded);
    EXPECT_EQ(rows[1].mac0, kMac0);

    // The window closes before the simulated board stops.
    frame.close();
    board.Stop();
}

TEST(RecordsWindow, ViewShowsRecentRowsNewestFirstAndFindsAnAddress)
{
    WriteStation();
    // Outside the recent view below, yet found by the MAC search, which covers every month.
    Append(EarlierJob(CJobRecord::kFailed, "2020-01-05 10:00:00")); // too old for the recent view
    CJobRecord first = EarlierJob(CJobRecord::kSucceeded, CRecordBook::Now());
    first.plan = "first";
    Append(first);
    // A copy of first with the same start, differing in plan, mac0, failing line and result.
    CJobRecord second = first;
    second.plan = "second";
    second.mac0 = "02:4B:56:00:00:40";
    second.failingLine = "下载 zImage 失败!";
    second.result = CJobRecord::kFailed;
    Append(second);

    CMainFrame frame(FastDialogueTiming());
    frame.show();
    QAction* open = frame.Action(32790);
    ASSERT_NE(open, nullptr);
    open->trigger();
    CRecordsDlg* dialog = frame.findChild<CRecordsDlg*>();
    ASSERT_NE(dialog, nullptr);
    QTableWidget& table = dialog->Table();
    // Only first and second are recent; the 2020 row is left out.
    ASSERT_TRUE(WaitUntil([&] { return table.rowCount() == 2; })) << dialog->Summary().toStdString();
    // Newest first: second, appended last, heads the table although its start equals first's;
    // column 3 holds the plan, 2 the result, 9 the failing line and 0 the start.
    EXPECT_EQ(table.item(0, 3)->text(), QStringLiteral("second"));
    EXPECT_EQ(table.item(0, 2)->text(), QStringLiteral("失败"));
    EXPECT_EQ(table.item(0, 9)->text(), QStringLiteral("下载 zImage 失败!"));
    EXPECT_EQ(table.item(1, 3)->text(), QStringLiteral("first"));

    // An address searches every month, by value.
    QSignalSpy loaded(dialog, &CRecordsDlg::loaded);
    // This spelling matches mac0 of first and of the 2020 row by value, not second's ...:40; first
    // is listed above the older 2020 row.
    dialog->MacField().setText(QStringLiteral("2:4b:56:0:0:31"));
    dialog->Reload();
    ASSERT_TRUE(WaitUntil([&] { return loaded.count() == 1; }));
    ASSERT_EQ(table.rowCount(), 2);
    EXPECT_EQ(table.item(0, 3)->text(), QStringLiteral("first"));
    EXPECT_EQ(table.item(1, 0)->text(), QStringLiteral("2020-01-05 10:00:00"));

    // Only three groups: no rows, and the summary reports 格式不对.
    dialog->MacField().setText(QStringLiteral("02:4b:56"));
    dialog->Reload();
    ASSERT_TRUE(WaitUntil([&] { return loaded.count() == 2; }));
    EXPECT_EQ(table.rowCount(), 0);
    EXPECT_TRUE(dialog->Summary().contains(QStringLiteral("格式不对"))) << dialog->Summary().toStdString();
    frame.close();
}

} // namespace

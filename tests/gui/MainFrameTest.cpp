// The main window offscreen: its commands (captions, shortcuts, prompts, command numbers,
// toolbar), the enabling rules driven by the station's busy and job-ended events, the stop
// and exit questions, refused starts and the about box. The board is a pseudo-terminal that
// never answers, so a job waits for the boot banner until it is stopped.
#include "GuiTestKit.h"
#include "KelvaneV2View.h"
#include "MainFrm.h"
#include "PopDlgDownloadSelect.h"
#include "ProcessStation.h"
#include "Pty.h"
#include "SinkBridge.h"
#include "StationBox.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A board that never starts: the job keeps sending "Y" for a minute unless stopped.
XModemTiming SilentBoardTiming()
{
    // A 60000 ms banner wait outlasts every test here, so a job only ends when it is stopped or
    // the frame goes. The poll intervals are set to 1 and 2 ms.
    XModemTiming t;
    t.bannerWaitMs = 60000;
    t.bannerPollMs = 1;
    t.commandPollMs = 2;
    return t;
}

void WriteIni(const std::string& port, const std::string& pcip = "127.0.0.1")
{
    // CRLF line ends, one plan p selected as plan0, and RTUIP fixed at the loopback address.
    // Callers change only the port and the PC address.
    WriteStationFile("download.ini", "[Serial]\r\nPort=" + port + "\r\n[Net]\r\nPCIP=" + pcip +
                                         "\r\nRTUIP=127.0.0.1\r\n[Common]\r\nselect=0\r\nplan0=p\r\n[p]\r\n");
}

// A command number with its expected menu caption and status-bar prompt. An empty prompt means the
// action shows none.
struct CommandCase {
    int command;
    const char* caption;
    const char* prompt;
};

TEST(MainFrame, CommandsCarryTheirCaptionsNumbersAndPrompts)
{
    WriteIni("/dev/null-port");
    CMainFrame frame;
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("Kelvane V2"));
    // Each entry's number must also be its action's data(), which is how later checks match menu
    // entries and toolbar buttons to commands.
    const CommandCase cases[] = {
        {57665, "退出(&X)", ""},          {57634, "复制(&C)", ""},          {32771, "清除", ""},
        {59392, "工具栏(&T)", ""},        {59393, "状态栏(&S)", ""},        {32776, "开始下载Loader", "开始下载Loader"},
        {32773, "开始下载(&D)", "开始下载"}, {32774, "停止下载(&S)", "停止下载"}, {32777, "更新程序(&U)", "更新程序"},
        {32775, "关闭串口(&C)", "关闭串口"}, {32772, "选项(&O)", "选项"},
        {57664, "关于 Tolvane V3.0(&A)...", ""},
    };
    for (const CommandCase& c : cases) {
        QAction* action = frame.Action(c.command);
        ASSERT_NE(action, nullptr) << c.command;
        EXPECT_EQ(action->text(), QString::fromUtf8(c.caption)) << c.command;
        EXPECT_EQ(action->data().toInt(), c.command);
        EXPECT_EQ(action->statusTip(), QString::fromUtf8(c.prompt)) << c.command;
    }
    EXPECT_EQ(frame.Action(57634)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_C));
    EXPECT_FALSE(frame.Action(32771)->isEnabled()) << "清除 has no handler";
    EXPECT_FALSE(frame.Action(57634)->isEnabled()) << "nothing selected";

    // Menus in order, each command in its menu.
    const QList<QAction*> menus = frame.menuBar()->actions();
    std::vector<QString> titles;
    for (QAction* m : menus)
        titles.push_back(m->text());
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(titles, (std::vector<QString>{"文件(&F)", "编辑(&E)", "查看(&V)", "操作(&O)", "工具(&T)", "帮助(&H)"}));
    std::vector<int> operation;
    for (QAction* a : menus[3]->menu()->actions())
        operation.push_back(a->data().toInt());
    // Every entry of the operations menu is compared by data, so an added entry or separator there
    // changes this list.
    EXPECT_EQ(operation, (std::vector<int>{32776, 32773, 32774, 32777, 32775}));

    // The toolbar: start, stop, a separator, close serial port; pictures 16 by 15.
    QToolBar& bar = frame.ToolBar();
    const QList<QAction*> buttons = bar.actions();
    ASSERT_EQ(buttons.size(), 4);
    EXPECT_EQ(buttons[0], frame.Action(32773));
    EXPECT_EQ(buttons[1], frame.Action(32774));
    EXPECT_TRUE(buttons[2]->isSeparator());
    EXPECT_EQ(buttons[3], frame.Action(32775));
    EXPECT_EQ(bar.iconSize(), QSize(16, 15));
    for (int command : {32773, 32774, 32775}) {
        EXPECT_FALSE(frame.Action(command)->icon().isNull()) << command;
        EXPECT_EQ(frame.Action(command)->toolTip(), frame.Action(command)->statusTip());
        QWidget* button = bar.widgetForAction(frame.Action(command));
        ASSERT_NE(button, nullptr);
        EXPECT_FALSE(button->accessibleName().isEmpty());
    }

    // Status panes and accessible names.
    frame.show();
    // Panes 1 to 3 are the keyboard-state indicators. Pane 0 is not checked.
    EXPECT_EQ(frame.Pane(1)->text(), QStringLiteral("大写"));
    EXPECT_EQ(frame.Pane(2)->text(), QStringLiteral("数字"));
    EXPECT_EQ(frame.Pane(3)->text(), QStringLiteral("滚动"));
    EXPECT_EQ(frame.View().accessibleName(), QStringLiteral("控制台"));
    EXPECT_TRUE(frame.View().isReadOnly());
    EXPECT_EQ(frame.View().lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // Every visible label, button, text view or toolbar must carry an accessible name, so a new
    // widget of these kinds added without one fails here.
    for (QWidget* w : frame.findChildren<QWidget*>()) {
        if (w->isVisible() && (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                               qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QToolBar*>(w))) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className() << " "
                                                        << w->objectName().toStdString();
        }
    }
}

// Enabling of the four commands the rules govern: loader, start, stop, close port.
std::string Enabled(CMainFrame& frame)
{
    // One character per command, in the order loader, start, stop, close port. For example, "1101"
    // means all but stop are enabled.
    std::string s;
    for (int command : {32776, 32773, 32774, 32775})
        s += frame.Action(command)->isEnabled() ? '1' : '0';
    return s;
}

TEST(MainFrame, EnablingFollowsTheJobStopQuestionAndPortClose)
{
    CPty board;
    ASSERT_TRUE(board.Valid());
    WriteIni(board.SlavePath());
    CMainFrame frame(SilentBoardTiming());
    frame.show();
    // Attached before any job starts, so the count starts at zero and the stop's job-ended signal
    // is the first one.
    QSignalSpy ended(&frame.View().Bridge(), &CSinkBridge::jobEnded);
    EXPECT_EQ(Enabled(frame), "1100") << "idle, the port not open";

    frame.Action(32773)->trigger();
    CPopDlgDownloadSelect& items = frame.View().ItemDialog();
    ASSERT_TRUE(WaitUntil([&] { return items.isVisible(); }));
    // Triggering start ran the checks, which opened the port before the item dialog appeared. That
    // enables close port while stop stays off.
    EXPECT_EQ(Enabled(frame), "1101") << "the checks opened the port; no job yet";
    QTest::mouseClick(ButtonNamed(&items, QStringLiteral("开始")), Qt::LeftButton);
    // The job starts once the records have been looked at, beside the GUI thread.
    ASSERT_TRUE(WaitUntil([&] { return Enabled(frame) == "0010"; })) << Enabled(frame);
    // Read from the master side of the pty. Seeing YYY proves the job is talking to the board
    // before a stop is tried.
    ASSERT_FALSE(board.ReadUntil("YYY", 5000).empty()) << "the job calls the board";

    // 否: nothing happens, the job goes on.
    frame.Action(32774)->trigger();
    // Answer clicks 否. The short wait afterwards gives a wrongly handled answer time to stop the
    // job before the checks below.
    ASSERT_TRUE(Answer(QStringLiteral("确认停止下载吗？"), QStringLiteral("否")));
    QTest::qWait(50);
    EXPECT_TRUE(frame.View().Station().Engine().IsDownloadRunning());
    EXPECT_EQ(Enabled(frame), "0010");

    // 是: the job stops, its end is reported, and the commands follow.
    frame.Action(32774)->trigger();
    QMessageBox* question = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (question = OpenBox()) != nullptr; }));
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Kelvane V2"));
    EXPECT_NE(ButtonNamed(question, QStringLiteral("是")), nullptr);
    ASSERT_TRUE(Answer(QStringLiteral("确认停止下载吗？"), QStringLiteral("是")));
    ASSERT_TRUE(WaitUntil([&] { return ended.count() == 1; }));
    // A stopped job reports -1, unlike the 0 of the failing loader job further down.
    EXPECT_EQ(ended.at(0).at(0).toInt(), -1);
    // The state goes back to 1101, not 1100, because the port stays open after a stop.
    ASSERT_TRUE(WaitUntil([&] { return Enabled(frame) == "1101"; })) << Enabled(frame);
    // The stop's console line also arrives through the event loop, so it is waited for. The
    // console shows the sink's line ends as plain newlines.
    ASSERT_TRUE(WaitUntil([&] { return frame.View().toPlainText().endsWith(QStringLiteral("\n用户停止下载。\n")); }))
        << frame.View().toPlainText().toStdString();

    frame.Action(32775)->trigger();
    // Close port acts during trigger on the GUI thread, so the port is already closed and the
    // enabling is 1100 without a wait.
    EXPECT_EQ(frame.View().Station().Serial().IsOpen(), 0);
    EXPECT_EQ(Enabled(frame), "1100");
}

TEST(MainFrame, ExitAsksOnlyWhileAJobRuns)
{
    CPty board;
    WriteIni(board.SlavePath());
    {
        CMainFrame idle;
        idle.show();
        // With no job running, close() succeeds and no question is opened.
        EXPECT_TRUE(idle.close()) << "idle: no question";
        EXPECT_EQ(OpenBox(), nullptr);
    }
    CMainFrame frame(SilentBoardTiming());
    frame.show();
    frame.Action(32773)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return frame.View().ItemDialog().isVisible(); }));
    frame.View().ItemDialog().accept();
    // IsBusy2 at 1 marks the job as running before the exit question is tried.
    ASSERT_TRUE(WaitUntil([&] { return frame.View().Station().Sink().IsBusy2() == 1; }));

    // close() is refused and returns before the question is answered, so the box is still open for
    // Answer.
    EXPECT_FALSE(frame.close());
    ASSERT_TRUE(Answer(QStringLiteral("正在下载，确认退出吗？"), QStringLiteral("否")));
    QTest::qWait(20);
    EXPECT_TRUE(frame.isVisible()) << "否: the window stays and the job goes on";
    EXPECT_TRUE(frame.View().Station().Engine().IsDownloadRunning());

    EXPECT_FALSE(frame.close());
    ASSERT_TRUE(Answer(QStringLiteral("正在下载，确认退出吗？"), QStringLiteral("是")));
    // After 是 the close goes through and the window hides.
    ASSERT_TRUE(WaitUntil([&] { return !frame.isVisible(); }));
}

struct RefusalCase {
    const char* what;
    bool portExists;
    const char* pcip;
    // The refusal and its cause line are joined by CRLF. The paths come from IniPath and
    // StationHome, so the text depends on the station folder.
    std::string box; // the refusal's text and its cause line
};

TEST(MainFrame, RefusedStartsShowTheirMessageAndNoItemDialog)
{
    CPty board;
    const RefusalCase cases[] = {
        {"no PC address", true, "",
         "未指定计算机IP\r\n" + IniPath() + " 中 [Net] PCIP 为空：请在 工具->选项 的 通讯 页填写与 RTU 同一网段的本机地址"},
        {"no serial port", false, "127.0.0.1",
         "串口无法打开，请重新配置串口\r\n通过菜单 工具->选项\r\n串口 " + StationHome() +
             "/no-such-port 不存在 (No such file or directory)：请在 工具->选项 的 通讯 页 改为板卡所连的串口"},
    };
    for (const RefusalCase& c : cases) {
        // Each case rewrites download.ini before building its own frame, so that frame reads the
        // case's settings.
        WriteIni(c.portExists ? board.SlavePath() : StationHome() + "/no-such-port", c.pcip);
        CMainFrame frame;
        frame.show();
        frame.Action(32773)->trigger();
        QMessageBox* box = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (box = OpenBox()) != nullptr; })) << c.what;
        EXPECT_EQ(box->text(), QString::fromStdString(c.box)) << c.what;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Kelvane V2"));
        // The refusal comes before the item dialog, so the dialog never shows.
        EXPECT_FALSE(frame.View().ItemDialog().isVisible()) << c.what;
        ASSERT_TRUE(Answer(QString::fromStdString(c.box), QStringLiteral("确定"))) << c.what;
        // No job started, so the sink is not busy.
        EXPECT_EQ(frame.View().Station().Sink().IsBusy2(), 0);
    }
}

TEST(MainFrame, LoaderCommandClosesThePortAndRunsTheLoaderJob)
{
    CPty board; // no boot ROM answers on it
    WriteIni(board.SlavePath());
    CMainFrame frame(SilentBoardTiming());
    // Short monitor waits and a single block try make the loader give up quickly on a board with
    // no boot ROM.
    MonitorTiming quick;
    quick.connectMs = 20;
    quick.replyMs = 20;
    quick.goMs = 200;
    quick.blockTries = 1;
    frame.View().Station().Engine().Samba().SetTiming(quick);
    frame.show();
    QSignalSpy ended(&frame.View().Bridge(), &CSinkBridge::jobEnded);
    QSignalSpy busy(&frame.View().Bridge(), &CSinkBridge::busyChanged);
    // A download's checks opened the port; the loader needs it for the boot ROM's link.
    frame.Action(32773)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return frame.View().ItemDialog().isVisible(); }));
    frame.View().ItemDialog().reject();
    // The port must be open here, so that the loader command can be seen closing it.
    ASSERT_EQ(frame.View().Station().Serial().IsOpen(), 1);

    frame.Action(32776)->trigger();
    // Checked right after trigger, so the close happens before the command returns, ahead of the
    // job's own work.
    EXPECT_EQ(frame.View().Station().Serial().IsOpen(), 0);
    ASSERT_TRUE(WaitUntil([&] { return ended.count() == 1; }, 60000)) << frame.View().toPlainText().toStdString();
    // 0 is the failure result. The earlier stop ended with -1.
    EXPECT_EQ(ended.at(0).at(0).toInt(), 0) << "no boot ROM: the job fails";
    // At least one busy-on and one busy-off. The first is true and the last is false, so the
    // window ends idle.
    ASSERT_GE(busy.count(), 2);
    EXPECT_TRUE(busy.at(0).at(0).toBool());
    EXPECT_FALSE(busy.last().at(0).toBool());
    ASSERT_TRUE(WaitUntil([&] { return Enabled(frame) == "1100"; })) << Enabled(frame);
    EXPECT_FALSE(frame.View().toPlainText().isEmpty()) << "the job says what went wrong";
}

TEST(MainFrame, ASecondCopyFindsTheTftpPortTakenAndSaysSo)
{
    WriteIni(StationHome() + "/no-such-port");
    CMainFrame first;
    first.show();
    ASSERT_EQ(first.View().Station().Tftp().IsRunning(), 1);
    // The first frame's bound port is forced on the second frame through KELVANE_TFTP_PORT, so the
    // second bind meets a port in use. The variable goes back to 0 after the block, so later
    // frames bind any free port.
    const std::string port = std::to_string(first.View().Station().Tftp().BoundPort());
    ::setenv("KELVANE_TFTP_PORT", port.c_str(), 1);
    {
        CMainFrame second;
        second.show();
        // The text says port 69; the line after it names the real port and its cause.
        EXPECT_TRUE(Answer(QString::fromStdString(
                               "tftp服务启动失败，可能打开了多个下载程序或者UDP端口69被其他程序占用\r\nUDP 端口 " + port +
                               " 已被其他程序占用 (Address already in use)：请关闭占用它的程序 (如系统的 TFTP 服务或另一个"
                               "下载程序)，或用 KELVANE_TFTP_PORT 指定其他端口"),
                           QStringLiteral("确定")));
        // The second frame's server failed to bind, yet the frame stays shown after the box is
        // answered.
        EXPECT_TRUE(second.isVisible()) << "the window runs on without its server";
    }
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
}

TEST(MainFrame, AboutBoxShowsTheVersion)
{
    WriteIni("/dev/null-port");
    CMainFrame frame;
    frame.show();
    frame.Action(57664)->trigger();
    QDialog* about = nullptr;
    // Found by the object name AboutDlg. The wait allows the dialog to appear after trigger
    // returns.
    ASSERT_TRUE(WaitUntil([&] { return (about = frame.findChild<QDialog*>(QStringLiteral("AboutDlg"))) != nullptr && about->isVisible(); }));
    EXPECT_EQ(about->windowTitle(), QStringLiteral("关于 Tolvane V3.0"));
    bool version = false;
    for (QLabel* label : about->findChildren<QLabel*>())
        version = version || label->text() == QStringLiteral("Tolvane V3.00.00.00 版");
    EXPECT_TRUE(version);
    QTest::mouseClick(ButtonNamed(about, QStringLiteral("确定")), Qt::LeftButton);
    // After 确定 the dialog must be destroyed, not just hidden, because findChild must stop finding
    // it.
    EXPECT_TRUE(WaitUntil([&] { return frame.findChild<QDialog*>(QStringLiteral("AboutDlg")) == nullptr; }));
}

// The console: the sink's clearing rule reaches the view whole, and a burst from a worker
// arrives in order without a line lost.
TEST(MainFrame, ConsoleReceivesTheSinksTextInOrder)
{
    WriteIni("/dev/null-port");
    CMainFrame frame;
    frame.show();
    CMsgEx& sink = frame.View().Station().Sink();
    // 2000 lines come from another thread while the GUI thread is blocked in join. They reach the
    // view only once WaitUntil turns the event loop.
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i)
            sink.AppendLog("->第" + std::to_string(i) + "行\r\n");
    });
    worker.join();
    const QString last = QStringLiteral("->第1999行\n");
    ASSERT_TRUE(WaitUntil([&] { return frame.View().toPlainText().endsWith(last); }));
    // The sink cleared the console whenever it held more than 10000 characters: what is left
    // is a whole run of lines ending with the last.
    const QStringList lines = frame.View().toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // Each line reads ->第N行. mid(3) drops the two arrow characters and 第, and chopped(1) drops 行,
    // so ->第1500行 gives 1500.
    const int first = lines.front().mid(3).chopped(1).toInt();
    for (int i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], QStringLiteral("->第%1行").arg(first + i));
    // The lines run without a gap from first to 1999, so first plus their count is 2000. For
    // example, first 1300 needs 700 lines.
    EXPECT_EQ(first + static_cast<int>(lines.size()), 2000);
    EXPECT_LT(frame.View().toPlainText().size(), 10000);
}

} // namespace

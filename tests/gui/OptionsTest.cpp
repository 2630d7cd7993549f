// The options sheet on real download.ini files in a temporary station folder: what each page
// shows, what OK writes (every untouched line kept byte for byte, GBK with CRLF), the
// refusals that keep the sheet open, the plan slots, browsing, the second-MAC switch, and the
// MAC checks against the Access register fixtures, run without holding up the window.
#include "GuiTestKit.h"
#include "KelvaneV2View.h"
#include "MainFrm.h"
#include "MyOptions.h"
#include "MyPropertyPage1.h"
#include "MyPropertyPage2.h"
#include "Pty.h"
#include "StationBox.h"
#include "StationDir.h"
#include "config/Config.h"
#include "config/Gbk.h"
#include "config/IniFile.h"
#include "config/PlanSnapshot.h"
#include "serial/Serial.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kFixtures = std::string(KELVANE_FIXTURES_DIR) + "/mac-register/";

// Looks a control up by its numeric id, which the pages use as the widget's object name. The
// lookup is limited to the given page, so an id used on both pages (1018) finds the right one. A
// missing control is reported as a non-fatal failure, and null is returned.
template <typename T>
T* Control(QWidget* page, int id)
{
    T* control = page->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << "control " << id;
    return control;
}

// Tries line edit, combo box, label and plain-text edit in that order, and the first match wins. A
// combo yields its current text, which for an editable combo is what the edit field shows. No
// match records a failure and yields an empty string.
QString Text(QWidget* page, int id)
{
    if (auto* edit = page->findChild<QLineEdit*>(QString::number(id)))
        return edit->text();
    if (auto* combo = page->findChild<QComboBox*>(QString::number(id)))
        return combo->currentText();
    if (auto* label = page->findChild<QLabel*>(QString::number(id)))
        return label->text();
    if (auto* plain = page->findChild<QPlainTextEdit*>(QString::number(id)))
        return plain->toPlainText();
    ADD_FAILURE() << "no control " << id;
    return {};
}

// Sets text directly rather than by keystrokes. For a combo, setEditText changes only the edit
// field and not the current index, so no list selection takes place. Labels are not handled: a
// label id records a failure.
void SetText(QWidget* page, int id, const QString& text)
{
    if (auto* edit = page->findChild<QLineEdit*>(QString::number(id)))
        edit->setText(text);
    else if (auto* combo = page->findChild<QComboBox*>(QString::number(id)))
        combo->setEditText(text);
    else if (auto* plain = page->findChild<QPlainTextEdit*>(QString::number(id)))
        plain->setPlainText(text);
    else
        ADD_FAILURE() << "no control " << id;
}

// Puts a CR before every LF and leaves the text otherwise unchanged, so "a\nb" becomes "a\r\nb".
// Input that already has CRLF would end up with two CRs. The result is still UTF-8; Gbk does the
// encoding.
std::string Crlf(const std::string& utf8Lines)
{
    std::string out;
    for (char c : utf8Lines) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// When the text cannot be converted, the marker is returned instead of an empty string, so a byte
// comparison against the file fails visibly.
std::string Gbk(const std::string& utf8)
{
    return Utf8ToGbk(utf8).value_or("<not GBK>");
}

// The first address the communications page offers, or empty.
std::string FirstLocalAddress()
{
    // This is the same list the page fills combo 1002 from, which is why the fresh-file test
    // compares its items in order.
    std::vector<std::string> list;
    LocalIPv4List(list);
    return list.empty() ? std::string() : list.front();
}

// True when the keyboard focus of window is on the combo (or its edit field).
bool FocusOn(QWidget& window, QComboBox* combo)
{
    QWidget* focus = window.focusWidget();
    // An editable combo passes its focus to its own line edit, so focus on either one counts as
    // focus on the combo.
    return focus != nullptr && (focus == combo || focus == combo->lineEdit());
}

// One opening of the options sheet, shown offscreen.
class COpenSheet {
public:
    // The sheet is owned here, so leaving a test's inner scope destroys it. That ends one opening
    // before the test reads the file or opens the sheet again.
    COpenSheet() : sheet_(std::make_unique<CMyOptions>())
    {
        sheet_->show();
        EXPECT_TRUE(WaitUntil([this] { return sheet_->isVisible(); }));
    }
    CMyOptions& Sheet() { return *sheet_; }
    QWidget* Page1() { return &sheet_->Page1(); }
    QWidget* Page2()
    {
        // Switching to tab 1 is what makes the plans page count as shown. Tests that never call
        // Page2 leave it unshown, and then OK touches neither the plans nor UseSecondMac.
        sheet_->Tabs().setCurrentIndex(1);
        EXPECT_TRUE(sheet_->Page2().WasShown());
        return &sheet_->Page2();
    }
    QPushButton* Ok() { return sheet_->findChild<QPushButton*>(QStringLiteral("IDOK")); }
    QPushButton* Cancel() { return sheet_->findChild<QPushButton*>(QStringLiteral("IDCANCEL")); }
    // Presses OK; true when the sheet closed accepted.
    bool PressOk()
    {
        // A refusal leaves its message box open without blocking the click. Only a sheet that is
        // hidden with an Accepted result counts as closed, so a refusal returns false and the box
        // waits for Answer.
        QTest::mouseClick(Ok(), Qt::LeftButton);
        return !sheet_->isVisible() && sheet_->result() == QDialog::Accepted;
    }

private:
    std::unique_ptr<CMyOptions> sheet_;
};

// Every message box left open is closed, so that no test sees another's, and the
// process-wide values the sheet sets are put back.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // OK writes SerialPortName and UseSecondMac process-wide, so both are saved here and put
        // back in TearDown.
        port_ = SerialPortName.Get();
        useSecondMac_ = UseSecondMac.load();
    }
    void TearDown() override
    {
        // Closes at most ten boxes. The bound stops the loop if closing one box brings up another.
        for (int i = 0; i < 10 && OpenBox() != nullptr; ++i)
            OpenBox()->done(QMessageBox::Ok);
        SerialPortName.Set(port_);
        UseSecondMac.store(useSecondMac_);
    }

private:
    std::string port_;
    // This default holds only until SetUp overwrites it with the live value.
    int useSecondMac_ = 1;
};

TEST_F(OptionsTest, FreshFileShowsTheDefaultsAndEveryControl)
{
    // The station folder starts without download.ini, so every value shown is a default.
    StationDir station;
    COpenSheet open;
    CMyOptions& sheet = open.Sheet();
    EXPECT_EQ(sheet.windowTitle(), QStringLiteral("选项"));
    ASSERT_EQ(sheet.Tabs().count(), 2);
    EXPECT_EQ(sheet.Tabs().tabText(0), QStringLiteral("通讯"));
    EXPECT_EQ(sheet.Tabs().tabText(1), QStringLiteral("文件"));
    EXPECT_EQ(sheet.Tabs().currentIndex(), 0);
    EXPECT_EQ(open.Ok()->text(), QStringLiteral("确定"));
    EXPECT_EQ(open.Cancel()->text(), QStringLiteral("取消"));

    QWidget* page1 = open.Page1();
    auto* port = Control<QComboBox>(page1, 1000);
    EXPECT_TRUE(port->isEditable());
    QStringList ports;
    for (int i = 0; i < port->count(); ++i)
        ports << port->itemText(i);
    EXPECT_EQ(ports, CMyPropertyPage1::PortChoices());
    // The eight COM names always come first, ahead of any serial devices found.
    EXPECT_EQ(ports.mid(0, 8), (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}));
    EXPECT_EQ(port->currentText(), QStringLiteral("COM1"));
    EXPECT_EQ(Text(page1, 1001), QStringLiteral("115200,8,N,1"));
    EXPECT_FALSE(Control<QLineEdit>(page1, 1001)->isEnabled());
    auto* pc = Control<QComboBox>(page1, 1002);
    std::vector<std::string> local;
    LocalIPv4List(local);
    // The computer-IP combo holds exactly the local IPv4 addresses, in the order LocalIPv4List
    // gives them.
    ASSERT_EQ(pc->count(), static_cast<int>(local.size()));
    for (int i = 0; i < pc->count(); ++i)
        EXPECT_EQ(pc->itemText(i).toStdString(), local[static_cast<std::size_t>(i)]);
    EXPECT_EQ(pc->currentText().toStdString(), FirstLocalAddress());
    EXPECT_EQ(Text(page1, 1018), QStringLiteral("192.168.100.128"));
    QStringList captions;
    for (QGroupBox* group : page1->findChildren<QGroupBox*>())
        captions << group->title();
    for (QLabel* label : page1->findChildren<QLabel*>())
        captions << label->text();
    // Group titles are collected before labels, each group in findChildren order, so this
    // comparison also fixes the order of the captions.
    EXPECT_EQ(captions, (QStringList{"PC串口配置", "网卡配置", "串口:", "设置:", "计算机IP:", "控制器IP:"}));

    QWidget* page2 = open.Page2();
    auto* plan = Control<QComboBox>(page2, 1015);
    EXPECT_TRUE(plan->isEditable());
    ASSERT_EQ(plan->count(), 3);
    EXPECT_EQ((QStringList{plan->itemText(0), plan->itemText(1), plan->itemText(2)}),
              (QStringList{"1", "2", "3"}));
    // On a fresh file the name, every path, both MACs, both verdict labels and the bootargs field
    // are empty.
    for (int id : {1015, 1016, 1003, 1009, 1007, 1011, 1013, 1019, 1017, 1018, 1027, 1029, 1040})
        EXPECT_EQ(Text(page2, id), QString()) << id;
    // The description field is read-only; it is filled only from a loaded plan.
    EXPECT_FALSE(Control<QLineEdit>(page2, 1016)->isEnabled());
    // MACAddr0 is always used, so its switch is checked and disabled. MACAddr1 can be turned off.
    EXPECT_TRUE(Control<QCheckBox>(page2, 1041)->isChecked());
    EXPECT_FALSE(Control<QCheckBox>(page2, 1041)->isEnabled());
    EXPECT_TRUE(Control<QCheckBox>(page2, 1042)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(page2, 1042)->isEnabled());
    struct Row {
        int edit, button;
        const char* caption;
    };
    // Each row pairs a path edit with its "..." browse button. The caption must be the edit's
    // label buddy, not just a nearby label.
    for (const Row& row :
         {Row{1003, 1004, "loader.bin:"}, Row{1009, 1010, "flashboot.bin:"}, Row{1007, 1008, "u-boot.bin:"},
          Row{1011, 1012, "zImage:"}, Row{1013, 1014, "target.img:"}, Row{1019, 1020, "test.bin:"}}) {
        auto* edit = Control<QLineEdit>(page2, row.edit);
        EXPECT_EQ(Control<QPushButton>(page2, row.button)->text(), QStringLiteral("..."));
        bool labelled = false;
        for (QLabel* label : page2->findChildren<QLabel*>())
            labelled =
                labelled || (label->buddy() == edit && label->text() == QString::fromUtf8(row.caption));
        EXPECT_TRUE(labelled) << row.caption;
    }
    EXPECT_EQ(Control<QCheckBox>(page2, 1041)->text(), QStringLiteral("MACAddr0"));
    EXPECT_EQ(Control<QCheckBox>(page2, 1042)->text(), QStringLiteral("MACAddr1"));
    EXPECT_EQ(Control<QPushButton>(page2, 1026)->text(), QStringLiteral("检查MACAddr0是否可用"));
    EXPECT_EQ(Control<QPushButton>(page2, 1028)->text(), QStringLiteral("检查MACAddr1是否可用"));
    // This timer is what loads a plan after a list selection. It is single-shot at 10 ms, so a
    // selection is applied once and only after the event loop runs.
    auto* timer = page2->findChild<QTimer*>(QStringLiteral("timer1"));
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 10);

    // Every control can be told apart by assistive tools.
    for (QWidget* page : {page1, page2}) {
        for (QWidget* w : page->findChildren<QWidget*>()) {
            // Only widgets named by a numeric id must have accessible names; layout and helper
            // widgets are skipped.
            if (!w->objectName().isEmpty() && w->objectName().at(0).isDigit()) {
                EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
            }
        }
    }
}

TEST_F(OptionsTest, PortListTakesTheSerialDevicesPresentInNumberOrder)
{
    StationDir dev;
    // Given a folder, PortChoices lists its serial devices the way it would list /dev. This test
    // expects ttyS entries in number order (1, 2, 10), then ttyUSB0, then ttyACM3, and expects
    // ttySx and tty0 to be left out.
    for (const char* name : {"ttyS10", "ttyS2", "ttyUSB0", "ttySx", "tty0", "ttyS1"})
        dev.WriteFile(name, "");
    // Not a regular file, as a device is not.
    ASSERT_EQ(::mkfifo(dev.FilePath("ttyACM3").c_str(), 0600), 0);
    const QString d = QString::fromStdString(dev.Path()) + QLatin1Char('/');
    EXPECT_EQ(CMyPropertyPage1::PortChoices(QString::fromStdString(dev.Path())),
              (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", d + "ttyS1",
                           d + "ttyS2", d + "ttyS10", d + "ttyUSB0", d + "ttyACM3"}));
}

TEST_F(OptionsTest, CancelWritesNothingAndOkWithoutThePlansPageLeavesThePlansAlone)
{
    // No [Serial] or [Net] section is present, so any page-1 write appears as new lines appended
    // at the end.
    const std::string ini = Crlf("[Common]\nselect=0\nplan0=A\n[A]\nmac1=02:4B:56:00:00:02\n");
    StationDir station;
    station.WriteIniBytes(ini);
    // Set to 0 so the test can show that OK leaves it alone when the plans page is never shown.
    UseSecondMac.store(0);
    {
        COpenSheet open;
        // The plans page is shown before Cancel, so Cancel must discard both pages' edits.
        open.Page2();
        SetText(open.Page1(), 1000, QStringLiteral("COM5"));
        QTest::mouseClick(open.Cancel(), Qt::LeftButton);
        EXPECT_FALSE(open.Sheet().isVisible());
    }
    EXPECT_EQ(station.ReadIniBytes(), ini);
    {
        COpenSheet open;
        // Typed as an operator types, over the list's COM1: nothing is completed from it.
        QLineEdit* port = Control<QComboBox>(open.Page1(), 1000)->lineEdit();
        open.Sheet().activateWindow();
        port->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return port->hasFocus(); }));
        // Typing over a selection starting with "COM" must not be completed to the list's "COM1",
        // or the port stored would differ from what was typed.
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("COM"));
        EXPECT_EQ(port->text(), QStringLiteral("COM"));
        QTest::keyClicks(port, QStringLiteral("12"));
        SetText(open.Page1(), 1002, QStringLiteral("10.9.8.7"));
        // An empty controller IP is accepted and written as "RTUIP=".
        SetText(open.Page1(), 1018, QString());
        ASSERT_TRUE(open.PressOk());
    }
    // New sections are appended after the untouched content in the order Serial, then Net. No plan
    // line changes, because page 2 was never shown.
    EXPECT_EQ(station.ReadIniBytes(), ini + Crlf("[Serial]\nPort=COM12\n[Net]\nPCIP=10.9.8.7\nRTUIP=\n"));
    EXPECT_EQ(SerialPortName.Get(), "COM12");
    EXPECT_EQ(UseSecondMac.load(), 0);
    // What was stored is shown at the next opening.
    COpenSheet again;
    EXPECT_EQ(Text(again.Page1(), 1000), QStringLiteral("COM12"));
    EXPECT_EQ(Text(again.Page1(), 1002), QStringLiteral("10.9.8.7"));
    // A stored empty RTUIP shows the default address again at the next opening.
    EXPECT_EQ(Text(again.Page1(), 1018), QStringLiteral("192.168.100.128"));
}

TEST_F(OptionsTest, EmptyPortIsRefusedWithNothingWrittenThenCorrected)
{
    StationDir station;
    COpenSheet open;
    QWidget* page2 = open.Page2();
    // A plan name is filled in so that, once the port is corrected, the same OK also registers
    // plan0=A.
    SetText(page2, 1015, QStringLiteral("A"));
    SetText(open.Page1(), 1000, QString());
    EXPECT_FALSE(open.PressOk());
    ASSERT_NE(OpenBox(), nullptr);
    // The refusal box carries the application title, the sheet switches back to the communications
    // tab, and focus goes to the port combo.
    EXPECT_EQ(OpenBox()->windowTitle(), AppTitle());
    EXPECT_EQ(open.Sheet().Tabs().currentIndex(), 0);
    EXPECT_TRUE(FocusOn(open.Sheet(), Control<QComboBox>(open.Page1(), 1000)));
    ASSERT_TRUE(Answer(QStringLiteral("请选择串口"), QStringLiteral("确定")));
    EXPECT_TRUE(open.Sheet().isVisible());
    // A refusal writes nothing at all: the file is not even created.
    EXPECT_FALSE(std::filesystem::exists(station.IniPath()));

    SetText(open.Page1(), 1000, QStringLiteral("COM2"));
    ASSERT_TRUE(open.PressOk());
    const CIniValues values = CIniFile(station.IniPath()).ReadAll();
    EXPECT_EQ(values.GetString("Serial", "Port", "?"), "COM2");
    EXPECT_EQ(values.GetString("Common", "plan0", "?"), "A");
}

TEST_F(OptionsTest, NewPlanGoesToSlotZeroAsGbkWithCrlfAndReadsBackTheSame)
{
    StationDir station;
    UseSecondMac.store(0);
    {
        COpenSheet open;
        QWidget* page2 = open.Page2();
        SetText(page2, 1015, QStringLiteral("方案A"));
        SetText(page2, 1003, QStringLiteral("bin\\loader.bin"));
        SetText(page2, 1009, QStringLiteral("bin\\flashboot.bin"));
        SetText(page2, 1007, QStringLiteral("bin\\u-boot.bin"));
        SetText(page2, 1011, QStringLiteral("E:\\rtu\\zImage"));
        SetText(page2, 1013, QStringLiteral("/srv/images/target.img"));
        SetText(page2, 1019, QString());
        SetText(page2, 1017, QStringLiteral("02:4B:56:00:00:11"));
        SetText(page2, 1018, QStringLiteral("02:4B:56:00:00:12"));
        // Any text: letters, '=' and a pasted line break, which separates two arguments.
        SetText(page2, 1040, QStringLiteral("console=ttyS0,115200\nroot=/dev/mtdblock2 说明"));
        ASSERT_TRUE(open.PressOk());
    }
    // Expected layout: [Serial] and [Net] first, then [Common] with plan0 before select, then the
    // plan section. Its keys run in the fixed order loader.bin, target.img, u-boot.bin,
    // flashboot.bin, test.bin, zImage, mac0, mac1, bootargs, desc. Empty values are kept as
    // "key=".
    const std::string expected =
        Crlf("[Serial]\nPort=COM1\n[Net]\nPCIP=" + FirstLocalAddress() +
             "\nRTUIP=192.168.100.128\n[Common]\nplan0=方案A\nselect=0\n[方案A]\n"
             "loader.bin=bin\\loader.bin\ntarget.img=/srv/images/target.img\n"
             "u-boot.bin=bin\\u-boot.bin\nflashboot.bin=bin\\flashboot.bin\ntest.bin=\n"
             "zImage=E:\\rtu\\zImage\nmac0=02:4B:56:00:00:11\nmac1=02:4B:56:00:00:12\n"
             "bootargs=console=ttyS0,115200 root=/dev/mtdblock2 说明\ndesc=\n");
    EXPECT_EQ(station.ReadIniBytes(), Gbk(expected));
    // Set to 1 because switch 1042 starts checked and the plans page was shown.
    EXPECT_EQ(UseSecondMac.load(), 1);

    // The download reads the plan the same way (kelvane-cli and the window share it).
    const auto snapshot = ReadPlanSnapshot();
    EXPECT_EQ(snapshot->plan.select, 0);
    EXPECT_EQ(snapshot->plan.name, "方案A");
    EXPECT_EQ(snapshot->mac0, "02:4B:56:00:00:11");
    EXPECT_EQ(snapshot->bootargs, "console=ttyS0,115200 root=/dev/mtdblock2 说明");
    // Relative paths are resolved against the station folder with backslashes turned into slashes.
    // Absolute paths are kept as given, and the empty test.bin resolves to bin/test.bin.
    EXPECT_EQ(snapshot->Image("loader.bin").path, station.Path() + "/bin/loader.bin");
    EXPECT_EQ(snapshot->Image("target.img").path, "/srv/images/target.img");
    EXPECT_EQ(snapshot->Image("test.bin").path, station.Path() + "/bin/test.bin");

    // And the page shows it again.
    COpenSheet again;
    QWidget* page2 = again.Page2();
    EXPECT_EQ(Text(page2, 1015), QStringLiteral("方案A"));
    // The page shows the stored text as typed, backslashes included, not the resolved path.
    EXPECT_EQ(Text(page2, 1011), QStringLiteral("E:\\rtu\\zImage"));
    EXPECT_EQ(Text(page2, 1040), QStringLiteral("console=ttyS0,115200 root=/dev/mtdblock2 说明"));
}

// A station with plan A (slot 0, current) and the given further lines of [Common].
std::string TwoPlanIni(const std::string& commonTail)
{
    // Includes a comment line, a blank line and spaces around the Port value, to show that
    // untouched lines survive byte for byte. [B] has only zImage and desc and is registered only
    // if commonTail names it. commonTail goes right after plan0.
    return Crlf("; 工位设置\n\n[Serial]\n  Port = COM3  \n[Net]\nPCIP=192.168.100.1\nRTUIP=192.168.100.128\n"
                "[Common]\nselect=0\nplan0=A\n" +
                commonTail +
                "[A]\nloader.bin=bin\\a-loader.bin\ntarget.img=\nu-boot.bin=\nflashboot.bin=\ntest.bin=\n"
                "zImage=bin\\a-zImage\nmac0=02:4B:56:00:00:21\nmac1=02:4B:56:00:00:22\nbootargs=mem=64M\n"
                "desc=甲的说明\n"
                "[B]\nzImage=bin\\b-zImage\ndesc=乙\n");
}

TEST_F(OptionsTest, UnchangedPlanRewritesNothingAndACopyUnderANewNameTakesTheNextSlot)
{
    // The Port shown is the trimmed "COM3", equal to the stored value, so even the spaced line is
    // left as it is.
    const std::string ini = Gbk(TwoPlanIni(""));
    StationDir station;
    station.WriteIniBytes(ini);
    {
        COpenSheet open;
        QWidget* page2 = open.Page2();
        EXPECT_EQ(Text(page2, 1015), QStringLiteral("A"));
        EXPECT_EQ(Text(page2, 1016), QStringLiteral("甲的说明"));
        EXPECT_EQ(Text(page2, 1003), QStringLiteral("bin\\a-loader.bin"));
        EXPECT_EQ(Text(page2, 1040), QStringLiteral("mem=64M"));
        ASSERT_TRUE(open.PressOk());
    }
    // Every value written is the one the file holds: not a byte changes.
    EXPECT_EQ(station.ReadIniBytes(), ini);
    {
        COpenSheet open;
        QWidget* page2 = open.Page2();
        // A new name saves the shown values of A under that name. Expected: an appended [C]
        // section, plan1=C after plan0, and select moved to the new slot. A and B are unchanged.
        SetText(page2, 1015, QStringLiteral("C"));
        ASSERT_TRUE(open.PressOk());
    }
    const std::string expected =
        TwoPlanIni("plan1=C\n") +
        Crlf("[C]\nloader.bin=bin\\a-loader.bin\ntarget.img=\nu-boot.bin=\nflashboot.bin=\n"
             "test.bin=\nzImage=bin\\a-zImage\nmac0=02:4B:56:00:00:21\n"
             "mac1=02:4B:56:00:00:22\nbootargs=mem=64M\ndesc=甲的说明\n");
    std::string withSelect = Gbk(expected);
    const std::string oldSelect = "select=0\r\n";
    // select is rewritten in place, so the expected bytes are patched at the same position rather
    // than rebuilt.
    withSelect.replace(withSelect.find(oldSelect), oldSelect.size(), "select=1\r\n");
    EXPECT_EQ(station.ReadIniBytes(), withSelect);
}

TEST_F(OptionsTest, SelectingFromTheListLoadsThroughTheOneShotTimer)
{
    StationDir station(TwoPlanIni("plan1=x\nplan2=y\nplan3=z\nplan4=w\nplan5=2\n") +
                       Crlf("[2]\nzImage=bin\\two\n"));
    COpenSheet open;
    QWidget* page2 = open.Page2();
    auto* plan = Control<QComboBox>(page2, 1015);
    auto* timer = page2->findChild<QTimer*>(QStringLiteral("timer1"));
    // These are changed before loading to show which fields a load resets and which it leaves
    // alone.
    Control<QCheckBox>(page2, 1042)->setChecked(false);
    Control<QLabel>(page2, 1027)->setText(QStringLiteral("可用"));

    // "3" has no section: every field empties, the switches stay.
    plan->setCurrentIndex(1);
    QTest::keyClick(plan, Qt::Key_Down);
    EXPECT_EQ(plan->currentText(), QStringLiteral("3"));
    // Loading is deferred to the timer, so right after the key press the fields still hold plan
    // A's values.
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(Text(page2, 1011), QStringLiteral("bin\\a-zImage")); // not before the timer
    ASSERT_TRUE(WaitUntil([&] { return Text(page2, 1011).isEmpty(); }));
    EXPECT_FALSE(timer->isActive());
    for (int id : {1016, 1003, 1009, 1007, 1011, 1013, 1019, 1017, 1018, 1027, 1029, 1040})
        EXPECT_EQ(Text(page2, id), QString()) << id;
    // The MAC switches are not plan data, so loading keeps the unchecked 1042 and the checked
    // 1041.
    EXPECT_FALSE(Control<QCheckBox>(page2, 1042)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(page2, 1041)->isChecked());

    // "2" is registered in slot 5: confirming it selects slot 5 and registers nothing again.
    QTest::keyClick(plan, Qt::Key_Up);
    ASSERT_TRUE(WaitUntil([&] { return Text(page2, 1011) == QStringLiteral("bin\\two"); }));
    EXPECT_EQ(plan->currentText(), QStringLiteral("2"));
    ASSERT_TRUE(open.PressOk());
    const CIniValues values = CIniFile(station.IniPath()).ReadAll();
    EXPECT_EQ(values.GetInt("Common", "select", -1), 5);
    EXPECT_EQ(values.GetString("Common", "plan6", "none"), "none");
    EXPECT_EQ(values.GetString("2", "zImage", ""), "bin\\two");
    EXPECT_EQ(values.GetString("2", "desc", "none"), "");
    // Set to 0 because 1042 was unchecked on a shown plans page.
    EXPECT_EQ(UseSecondMac.load(), 0);
}

TEST_F(OptionsTest, RefusedTextKeepsTheSheetOpenOnItsControlWithNothingWritten)
{
    struct Case {
        int page;
        int id;
        const char* text;
        const char* message;
    };
    // The message expected when a value holds a character that the GBK file cannot store.
    const char* const kUnstorable = "此项含有不能保存的字符，请修改";
    // The communications page's values are those on show: its writes change no byte.
    const std::string ini = Gbk(TwoPlanIni(""));
    // A page value of 0 means the communications page and 1 the plans page. A name is refused when
    // blank, when only spaces, or when it contains ']', which would end the INI section header.
    for (const Case& c :
         {Case{1, 1015, "", "请输入方案名称"}, Case{1, 1015, "  ", "请输入方案名称"},
          Case{1, 1015, "a]b", "方案名称不能含有 ]，请修改"},
          Case{1, 1015, "方案\xF0\x9F\x98\x80", kUnstorable},
          Case{1, 1011, "bin\\\xF0\x9F\x98\x80", kUnstorable}, Case{1, 1018, "\xF0\x9F\x98\x80", kUnstorable},
          Case{1, 1040, "mem=64M \xF0\x9F\x98\x80", kUnstorable},
          Case{0, 1018, "192.168.100.\xF0\x9F\x98\x80", kUnstorable},
          Case{0, 1002, "\xF0\x9F\x98\x80", kUnstorable}}) {
        SCOPED_TRACE(c.text);
        StationDir station;
        station.WriteIniBytes(ini);
        COpenSheet open;
        QWidget* page2 = open.Page2();
        // Starting on the other tab checks that the refusal brings its own page forward.
        open.Sheet().Tabs().setCurrentIndex(c.page == 0 ? 1 : 0); // the refusal shows the page
        QWidget* page = c.page == 0 ? open.Page1() : page2;
        SetText(page, c.id, QString::fromUtf8(c.text));
        EXPECT_FALSE(open.PressOk());
        EXPECT_EQ(open.Sheet().Tabs().currentIndex(), c.page);
        QWidget* focus = open.Sheet().focusWidget();
        QWidget* control = Control<QWidget>(page, c.id);
        // For a combo, focus lands on its inner line edit, whose parent is the control.
        EXPECT_TRUE(focus == control || (focus != nullptr && focus->parentWidget() == control));
        ASSERT_TRUE(Answer(QString::fromUtf8(c.message), QStringLiteral("确定")));
        EXPECT_TRUE(open.Sheet().isVisible());
        EXPECT_EQ(station.ReadIniBytes(), ini);
    }
}

// Typing a name does not start the timer, so plan A's values stay on show. Enter then acts as OK
// and saves those values under "2": A's zImage and desc replace [2]'s, and select becomes 1.
TEST_F(OptionsTest, TypedNameLoadsNothingAndEnterConfirmsTheShownValuesUnderIt)
{
    StationDir station(TwoPlanIni("plan1=2\n") + Crlf("[2]\nzImage=bin\\two\n"));
    COpenSheet open;
    QWidget* page2 = open.Page2();
    QLineEdit* name = Control<QComboBox>(page2, 1015)->lineEdit();
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("2"));
    QTest::keyClick(name, Qt::Key_Return);
    // No load was triggered by typing, which would have replaced the shown values with [2]'s.
    EXPECT_FALSE(page2->findChild<QTimer*>(QStringLiteral("timer1"))->isActive());
    ASSERT_TRUE(WaitUntil([&] { return !open.Sheet().isVisible(); }));
    EXPECT_EQ(open.Sheet().result(), QDialog::Accepted);
    const CIniValues values = CIniFile(station.IniPath()).ReadAll();
    EXPECT_EQ(values.GetInt("Common", "select", -1), 1);
    EXPECT_EQ(values.GetString("2", "zImage", ""), "bin\\a-zImage");
    EXPECT_EQ(values.GetString("2", "desc", ""), "甲的说明");
}

TEST_F(OptionsTest, FortyFirstPlanIsRefusedWithNothingOfThePageWritten)
{
    std::string common;
    // Together with plan0=A, this fills all forty slots, plan0 to plan39.
    for (int i = 1; i < 40; ++i)
        common += "plan" + std::to_string(i) + "=P" + std::to_string(i) + "\n";
    // Port, PCIP and RTUIP as the page shows them: its own writes change no byte.
    const std::string ini = Gbk(TwoPlanIni(common));
    StationDir station;
    station.WriteIniBytes(ini);
    UseSecondMac.store(0);
    COpenSheet open;
    SetText(open.Page2(), 1015, QStringLiteral("新方案"));
    // With every slot taken, a new name is refused before anything is stored. That includes
    // UseSecondMac, although switch 1042 is checked.
    EXPECT_FALSE(open.PressOk());
    ASSERT_TRUE(Answer(QStringLiteral("不能添加更多方案"), QStringLiteral("确定")));
    EXPECT_TRUE(open.Sheet().isVisible());
    EXPECT_EQ(station.ReadIniBytes(), ini);
    EXPECT_EQ(UseSecondMac.load(), 0);

    // The name of a registered plan is still saved.
    SetText(open.Sheet().Tabs().widget(1), 1015, QStringLiteral("P39"));
    ASSERT_TRUE(open.PressOk());
    EXPECT_EQ(CIniFile(station.IniPath()).GetInt("Common", "select", -1), 39);
}

TEST_F(OptionsTest, GapLeftByHandEditingIsFilledByThePlanBehindIt)
{
    // Slot 1 empty, B registered behind it in slot 2 and current.
    std::string ini = TwoPlanIni("plan1=\nplan2=B\n");
    // The text is still UTF-8 here; "select=0" is 8 bytes long.
    ini.replace(ini.find("select=0"), 8, "select=2");
    StationDir station;
    station.WriteIniBytes(Gbk(ini));
    COpenSheet open;
    // select=2 points at B, so B's zImage is shown.
    EXPECT_EQ(Text(open.Page2(), 1011), QStringLiteral("bin\\b-zImage"));
    ASSERT_TRUE(open.PressOk());
    const CIniValues values = CIniFile(station.IniPath()).ReadAll();
    // On OK, B is copied down into the empty slot 1 and select follows it to 1. plan2 is left as
    // it was, so B appears twice.
    EXPECT_EQ(values.GetString("Common", "plan1", ""), "B");
    EXPECT_EQ(values.GetString("Common", "plan2", ""), "B");
    EXPECT_EQ(values.GetInt("Common", "select", -1), 1);
}

TEST_F(OptionsTest, SecondMacSwitchStartsSetAtEveryOpening)
{
    StationDir station(TwoPlanIni(""));
    UseSecondMac.store(1);
    {
        COpenSheet open;
        // Turning the switch off and pressing OK stores 0.
        Control<QCheckBox>(open.Page2(), 1042)->setChecked(false);
        ASSERT_TRUE(open.PressOk());
    }
    EXPECT_EQ(UseSecondMac.load(), 0);
    {
        COpenSheet open;
        // The switch is checked at every opening whatever UseSecondMac holds, so an OK with the
        // page shown stores 1 again.
        EXPECT_TRUE(Control<QCheckBox>(open.Page2(), 1042)->isChecked());
        ASSERT_TRUE(open.PressOk());
    }
    EXPECT_EQ(UseSecondMac.load(), 1);
    UseSecondMac.store(0);
    {
        // Without the plans page shown, OK leaves the 0 stored just before.
        COpenSheet open; // the plans page never shown
        ASSERT_TRUE(open.PressOk());
    }
    EXPECT_EQ(UseSecondMac.load(), 0);
}

TEST_F(OptionsTest, BrowsedFileIsStoredRelativeToTheStationFolderOnlyWhenBelowIt)
{
    struct Case {
        const char* chosen;
        const char* stored;
    };
    const QString dir = QStringLiteral("/opt/Station");
    // Expected mapping: a path is made relative only when it starts with the station folder, with
    // the same case, followed by a separator. The rest is written with backslashes. Other case, a
    // nested copy of the name, or a longer folder name all keep the absolute path.
    for (const Case& c : {Case{"/opt/Station/bin/loader.bin", "bin\\loader.bin"},
                          Case{"/opt/Station/images/new/zImage", "images\\new\\zImage"},
                          Case{"/opt/station/bin/loader.bin", "/opt/station/bin/loader.bin"},
                          Case{"/srv/images/zImage", "/srv/images/zImage"},
                          Case{"/srv/opt/Station/bin/x", "/srv/opt/Station/bin/x"},
                          Case{"/opt/Station2/bin/x", "/opt/Station2/bin/x"}})
        EXPECT_EQ(CMyPropertyPage2::StoredPath(QString::fromUtf8(c.chosen), dir), QString::fromUtf8(c.stored))
            << c.chosen;

    StationDir station;
    // This file exists so the dialog has a real file to select and accept.
    station.WriteFile("bin/loader-v2.bin", "x");
    COpenSheet open;
    QWidget* page2 = open.Page2();
    struct Button {
        int button, edit;
        const char* name;
    };
    // Each browse button opens a file dialog as a child of the page. It shows an all-files filter,
    // starts in the station's bin folder, and preselects the row's default file name even when no
    // such file exists.
    for (const Button& b : {Button{1004, 1003, "loader.bin"}, Button{1010, 1009, "flashboot.bin"},
                            Button{1008, 1007, "u-boot.bin"}, Button{1012, 1011, "zImage"},
                            Button{1014, 1013, "target.img"}, Button{1020, 1019, "test.bin"}}) {
        QTest::mouseClick(Control<QPushButton>(page2, b.button), Qt::LeftButton);
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(WaitUntil(
            [&] { return (dialog = page2->findChild<QFileDialog*>()) != nullptr && dialog->isVisible(); }));
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("All(*.*) (*)")});
        EXPECT_EQ(dialog->directory().absolutePath().toStdString(), station.Path() + "/bin");
        ASSERT_EQ(dialog->selectedFiles().size(), 1);
        EXPECT_EQ(QFileInfo(dialog->selectedFiles().front()).fileName(), QString::fromUtf8(b.name));
        if (b.button == 1004) {
            dialog->selectFile(QString::fromStdString(station.FilePath("bin/loader-v2.bin")));
            // The dialog's own "Open" button, as the operator confirms.
            QMetaObject::invokeMethod(dialog, "accept");
            EXPECT_EQ(Text(page2, b.edit), QStringLiteral("bin\\loader-v2.bin"));
        } else {
            // Rejecting the dialog leaves the edit as it was, here empty.
            dialog->reject();
            EXPECT_EQ(Text(page2, b.edit), QString());
        }
        // Each dialog must be gone before the next button is tried, so findChild cannot return a
        // stale one.
        ASSERT_TRUE(WaitUntil([&] { return page2->findChild<QFileDialog*>() == nullptr; }));
    }
}

struct MacCase {
    const char* name;
    const char* fixture; // copied as db.mdb; nullptr: none; "junk": a file that is no database
    int button;          // 1026 checks 1017 against 1018, 1028 the other way round
    const char* address;
    const char* other;
    const char* message; // the register's message box, or nullptr
    const char* verdict;
};

// It derives from OptionsTest, so any register message box left open is closed and the global
// values are put back.
class OptionsMacCheck : public OptionsTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(OptionsMacCheck, VerdictAndTheRegistersMessageWithoutHoldingUpTheWindow)
{
    const MacCase& c = GetParam();
    StationDir station;
    // The junk file is 4096 bytes of 'j': present, but not a database.
    if (c.fixture != nullptr && std::string(c.fixture) == "junk")
        station.WriteFile("db.mdb", std::string(4096, 'j'));
    else if (c.fixture != nullptr)
        std::filesystem::copy_file(kFixtures + c.fixture, station.FilePath("db.mdb"));
    COpenSheet open;
    QWidget* page2 = open.Page2();
    // Button 1026 checks field 1017 and reports in label 1027; button 1028 checks 1018 and reports
    // in 1029.
    const bool first = c.button == 1026;
    SetText(page2, first ? 1017 : 1018, QString::fromUtf8(c.address));
    SetText(page2, first ? 1018 : 1017, QString::fromUtf8(c.other));
    auto* label = Control<QLabel>(page2, first ? 1027 : 1029);
    QTest::mouseClick(Control<QPushButton>(page2, c.button), Qt::LeftButton);
    // The check runs beside the window: back from the click, both buttons wait for it.
    EXPECT_FALSE(Control<QPushButton>(page2, 1026)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(page2, 1028)->isEnabled());
    EXPECT_EQ(label->text(), QString());
    // The large register can take long to search, hence the two-minute limit.
    ASSERT_TRUE(WaitUntil([&] { return !label->text().isEmpty(); }, 120000));
    if (c.message != nullptr) {
        ASSERT_TRUE(Answer(QString::fromUtf8(c.message), QStringLiteral("确定")));
    } else {
        EXPECT_EQ(OpenBox(), nullptr);
    }
    EXPECT_EQ(label->text(), QString::fromUtf8(c.verdict));
    // Only the checked address's label changes; the other label stays empty.
    EXPECT_EQ(Control<QLabel>(page2, first ? 1029 : 1027)->text(), QString());
    EXPECT_TRUE(Control<QPushButton>(page2, 1026)->isEnabled());
    EXPECT_TRUE(Control<QPushButton>(page2, 1028)->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Register, OptionsMacCheck,
    ::testing::Values(
        MacCase{"Used", "db.mdb", 1026, "02:4B:56:00:00:01", "", "MACAddr Be Used!", "不可用"},
        MacCase{"UsedLowerCase", "db-2003.mdb", 1028, "02:4B:56:aa:bb:cc", "", "MACAddr Be Used!", "不可用"},
        MacCase{"Free", "db.mdb", 1026, "02:4B:56:00:00:09", "02:4B:56:00:00:0A", nullptr, "可用"},
        MacCase{"FreeSecond", "db-empty.mdb", 1028, "02:4B:56:00:00:09", "", nullptr, "可用"},
        MacCase{"EqualToTheOther", "db.mdb", 1028, "02:4B:56:00:00:09", "02:4B:56:00:00:09", nullptr,
                "不可用"},
        MacCase{"EqualToTheOtherInAnotherSpelling", "db.mdb", 1026, "02:4B:56:00:00:0a", "02:4B:56:0:0:A",
                nullptr, "不可用"},
        MacCase{"Malformed", "db.mdb", 1026, "02:4B:56:00:00", "", "MACaddr Error!", "不可用"},
        MacCase{"OtherPrefix", "db.mdb", 1026, "02:4b:56:00:00:09", "", "MACaddr Error!", "不可用"},
        MacCase{"RegisterMissing", nullptr, 1026, "02:4B:56:00:00:09", "", "Open DataBase failed!", "不可用"},
        MacCase{"RegisterNotADatabase", "junk", 1026, "02:4B:56:00:00:09", "", "Open DataBase failed!",
                "不可用"},
        MacCase{"RegisterWithoutTable", "db-notable.mdb", 1028, "02:4B:56:00:00:09", "",
                "Read RecordSet Error!", "不可用"},
        MacCase{"LastOfTwoHundredThousand", "db-large.mdb", 1026, "02:4B:56:12:34:56", "", "MACAddr Be Used!",
                "不可用"}),
    [](const ::testing::TestParamInfo<MacCase>& param) { return std::string(param.param.name); });

TEST_F(OptionsTest, VerdictOfAnAddressChangedDuringItsCheckIsNotShown)
{
    StationDir station;
    std::filesystem::copy_file(kFixtures + "db.mdb", station.FilePath("db.mdb"));
    COpenSheet open;
    QWidget* page2 = open.Page2();
    SetText(page2, 1018, QStringLiteral("02:4B:56:00:00:01"));
    QTest::mouseClick(Control<QPushButton>(page2, 1028), Qt::LeftButton);
    // The address changes while the look-up for the first one is still running.
    SetText(page2, 1018, QStringLiteral("02:4B:56:00:00:02"));
    // The register's message still comes; the verdict would be about another address.
    ASSERT_TRUE(Answer(QStringLiteral("MACAddr Be Used!"), QStringLiteral("确定")));
    // The verdict is dropped because the field no longer holds the checked address, but the
    // buttons are re-enabled all the same.
    EXPECT_TRUE(Control<QPushButton>(page2, 1028)->isEnabled());
    EXPECT_EQ(Text(page2, 1029), QString());
}

TEST_F(OptionsTest, SheetClosedDuringACheckClosesAtOnceAndHearsNoMore)
{
    StationDir station;
    std::filesystem::copy_file(kFixtures + "db-large.mdb", station.FilePath("db.mdb"));
    {
        COpenSheet open;
        QWidget* page2 = open.Page2();
        SetText(page2, 1017, QStringLiteral("02:4B:56:12:34:56"));
        // The large register keeps the look-up running while Cancel is pressed.
        QTest::mouseClick(Control<QPushButton>(page2, 1026), Qt::LeftButton);
        EXPECT_FALSE(Control<QPushButton>(page2, 1026)->isEnabled());
        QTest::mouseClick(open.Cancel(), Qt::LeftButton);
        EXPECT_FALSE(open.Sheet().isVisible());
    }
    // The look-up ends on its own (bounded by its time limit); its answer reaches nobody.
    ASSERT_TRUE(WaitUntil([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }, 120000));
    QCoreApplication::processEvents();
    EXPECT_EQ(OpenBox(), nullptr);
}

TEST_F(OptionsTest, OptionsCommandOpensTheSheetAndOkClosesTheSerialPort)
{
    // Only the port is configured, so the sheet opens showing COM3.
    StationDir station(Crlf("[Serial]\nPort=COM3\n"));
    CPty board;
    ASSERT_TRUE(board.Valid());
    CMainFrame frame;
    frame.show();
    QAction* options = frame.Action(32772);
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(options->isEnabled());
    CSerial& serial = frame.View().Station().Serial();
    // A pseudo-terminal stands in for the board, so the frame's serial port is really open before
    // each opening of the sheet.
    ASSERT_EQ(serial.Open(board.SlavePath(), 115200, 8, 0, 0), 1);
    // Cancel comes first, so the port is still open for the OK round.
    for (bool ok : {false, true}) {
        options->trigger();
        CMyOptions* sheet = nullptr;
        ASSERT_TRUE(WaitUntil(
            [&] { return (sheet = frame.findChild<CMyOptions*>()) != nullptr && sheet->isVisible(); }));
        // The sheet opened from the frame is modal, and it is destroyed once closed, which the
        // next wait relies on.
        EXPECT_TRUE(sheet->isModal());
        EXPECT_EQ(Text(&sheet->Page1(), 1000), QStringLiteral("COM3"));
        SetText(&sheet->Page1(), 1000, QStringLiteral("COM4"));
        QTest::mouseClick(
            sheet->findChild<QPushButton*>(ok ? QStringLiteral("IDOK") : QStringLiteral("IDCANCEL")),
            Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return frame.findChild<CMyOptions*>() == nullptr; }));
        EXPECT_EQ(CIniFile(station.IniPath()).GetString("Serial", "Port", ""), ok ? "COM4" : "COM3");
        // After OK the next run opens the port now configured; Cancel leaves it as it was.
        EXPECT_EQ(serial.IsOpen(), ok ? 0 : 1);
    }
    EXPECT_FALSE(frame.Action(32775)->isEnabled());
}

} // namespace

// The item dialog: its first state, the Test rule, and the choice kept from one opening to
// the next, driven by clicks on the offscreen platform.
#include "ParamName.h"
#include "GuiTestKit.h"
#include "PopDlgDownloadSelect.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

namespace {

// The five box names in top-to-bottom order. Each is both the object name and the caption, and
// Shown and Flags build their strings in this order.
const char* const kBoxes[] = {"BootLoader", "Linux-Kernel", "FileSystem", "Bootargs", "Test"};

QCheckBox* Box(CPopDlgDownloadSelect& dialog, const char* name)
{
    // Looks the box up by object name. Shown and Click use the result unchecked, so every name
    // they are given must exist in the dialog.
    return dialog.findChild<QCheckBox*>(QString::fromUtf8(name));
}

// The boxes' states, top to bottom, as a string of 0 and 1.
std::string Shown(CPopDlgDownloadSelect& dialog)
{
    std::string states;
    for (const char* name : kBoxes)
        states += Box(dialog, name)->isChecked() ? '1' : '0';
    return states;
}

// The confirmed flags in the same order.
std::string Flags(const CPopDlgDownloadSelect& dialog)
{
    std::string flags;
    // Reads the confirmed flags, not the boxes, so after a cancel this still gives the previous
    // choice.
    for (const bool f : {dialog.BootLoader(), dialog.Kernel(), dialog.FileSystem(), dialog.Bootargs(), dialog.Test()})
        flags += f ? '1' : '0';
    return flags;
}

// A click on the box's indicator (the box may be wider than its caption).
void Click(CPopDlgDownloadSelect& dialog, const char* name)
{
    QCheckBox* box = Box(dialog, name);
    // A point half the box's height in from its top-left corner lands on the square indicator,
    // whatever the box's width.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->height() / 2, box->height() / 2));
}

TEST(ItemDialog, ShowsThePartsCaptionsInOrder)
{
    CPopDlgDownloadSelect dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("下载项目"));
    ASSERT_NE(dialog.findChild<QGroupBox*>(), nullptr);
    EXPECT_EQ(dialog.findChild<QGroupBox*>()->title(), QStringLiteral("项目"));
    int previousY = -1;
    dialog.show();
    for (const char* name : kBoxes) {
        QCheckBox* box = Box(dialog, name);
        ASSERT_NE(box, nullptr) << name;
        EXPECT_EQ(box->text(), QString::fromUtf8(name));
        EXPECT_EQ(box->accessibleName(), QString::fromUtf8(name));
        // previousY starts at -1, so a first box at y 0 still passes. Each later box must lie
        // strictly lower.
        EXPECT_GT(box->y(), previousY) << name << " stands below the one before";
        previousY = box->y();
    }
    QPushButton* start = qobject_cast<QPushButton*>(ButtonNamed(&dialog, QStringLiteral("开始")));
    ASSERT_NE(start, nullptr);
    // As the default button, 开始 is the one Enter triggers.
    EXPECT_TRUE(start->isDefault());
    EXPECT_NE(ButtonNamed(&dialog, QStringLiteral("取消")), nullptr);
    dialog.reject();
}

// One run of the dialog: the clicks after opening, the button that closes it, and three expected
// states, each a string in kBoxes order.
struct Scenario {
    const char* what;
    std::vector<const char*> clicks; // boxes clicked after opening
    bool confirm;                    // "开始" (else "取消")
    std::string shownAfterClicks;
    std::string nextOpening;         // what the next opening shows
    std::string flags;               // the flags afterwards
};

class ItemChoice : public ::testing::TestWithParam<Scenario> {};

TEST_P(ItemChoice, FollowsTheTestRuleAndKeepsTheConfirmedChoice)
{
    const Scenario& s = GetParam();
    CPopDlgDownloadSelect dialog;
    dialog.open();
    // A freshly built dialog opens with four boxes checked and Test unchecked.
    EXPECT_EQ(Shown(dialog), "11110") << "first opening";
    for (const char* name : s.clicks)
        Click(dialog, name);
    EXPECT_EQ(Shown(dialog), s.shownAfterClicks) << s.what;
    QTest::mouseClick(ButtonNamed(&dialog, s.confirm ? QStringLiteral("开始") : QStringLiteral("取消")),
                      Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), s.confirm ? QDialog::Accepted : QDialog::Rejected) << s.what;
    EXPECT_EQ(Flags(dialog), s.flags) << s.what;
    dialog.open();
    EXPECT_EQ(Shown(dialog), s.nextOpening) << s.what;
    dialog.reject();
}

// Trace of the first row: from 11110, checking Test clears the other four, giving 00001. 开始
// confirms that, so the flags and the next opening both read 00001. In the cancel row the clicks
// turn 11110 into 01010, but 取消 leaves the flags and the next opening at 11110.
INSTANTIATE_TEST_SUITE_P(
    Rules, ItemChoice,
    ::testing::Values(
        Scenario{"Test with all four checked leaves only Test", {"Test"}, true, "00001", "00001", "00001"},
        Scenario{"unchecking Test again leaves all five unchecked", {"Test", "Test"}, true, "00000", "00000",
                 "00000"},
        Scenario{"checking another box afterwards keeps Test", {"Test", "Bootargs"}, true, "00011", "00011",
                 "00011"},
        Scenario{"cancel keeps the previous choice", {"BootLoader", "FileSystem"}, false, "01010", "11110",
                 "11110"},
        Scenario{"unticked boxes stay unticked next time", {"Linux-Kernel"}, true, "10110", "10110", "10110"}),
    NameFromWhat{});

TEST(ItemChoice, FlagsBecomeTheEnginesItems)
{
    CPopDlgDownloadSelect dialog;
    dialog.open();
    Click(dialog, "FileSystem");
    dialog.accept();
    // Unchecking FileSystem from 11110 leaves flags 11010. Items carries them field by field as 1
    // or 0 in the same order.
    const DownloadItems items = dialog.Items();
    EXPECT_EQ(items.bootLoader, 1);
    EXPECT_EQ(items.linuxKernel, 1);
    EXPECT_EQ(items.fileSystem, 0);
    EXPECT_EQ(items.bootargs, 1);
    EXPECT_EQ(items.test, 0);
}

} // namespace

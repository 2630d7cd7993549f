// The plans page's line switches: read-back (verify) and the next MAC by itself (automac),
// shown from the plan's keys, written by OK, and never added to a plan that does not use them.
#include "GuiTestKit.h"
#include "MyOptions.h"
#include "MyPropertyPage2.h"
#include "StationDir.h"
#include "config/IniFile.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <array>
#include <memory>

namespace {

// Plan A is the selected plan through select=0 and plan0=A; it holds verify=1 and no automac key,
// so on opening the verify box must be checked and the automac box clear.
const char* const kPlanIni = "[Common]\r\nselect=0\r\nplan0=A\r\n"
                             "[A]\r\nzImage=bin\\zImage\r\nmac0=02:4B:56:00:00:21\r\nmac1=02:4B:56:00:00:22\r\n"
                             "verify=1\r\n";

// The sheet open on its plans page.
struct COpenPlans {
    std::unique_ptr<CMyOptions> sheet = std::make_unique<CMyOptions>();
    // boxes[0] and boxes[1] are the page's check boxes whose object names are the ini keys in
    // CMyPropertyPage2::kLineKeys; the accessible names checked below show index 0 is verify and
    // index 1 is automac.
    std::array<QCheckBox*, 2> boxes{};

    COpenPlans()
    {
        sheet->show();
        EXPECT_TRUE(WaitUntil([this] { return sheet->isVisible(); }));
        // Index 1 is the plans page; WasShown is checked straight after, so the boxes are looked
        // up only on a page that has been shown.
        sheet->Tabs().setCurrentIndex(1);
        EXPECT_TRUE(sheet->Page2().WasShown());
        for (int k = 0; k < 2; ++k) {
            boxes[k] = sheet->Page2().findChild<QCheckBox*>(QString::fromLatin1(CMyPropertyPage2::kLineKeys[k]));
            // EXPECT rather than ASSERT, so a missing box is recorded and stays null; each test
            // asserts on boxes[1] before touching the boxes.
            EXPECT_NE(boxes[k], nullptr);
        }
    }
    bool PressOk()
    {
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("IDOK")), Qt::LeftButton);
        // True only when the click both hid the sheet and left it Accepted.
        return !sheet->isVisible() && sheet->result() == QDialog::Accepted;
    }
};

TEST(PlanLineSwitches, ShownFromThePlanAndWrittenByOk)
{
    StationDir station(kPlanIni);
    {
        // The sheet lives only in this block, so it is gone before the ini is read back below.
        COpenPlans open;
        ASSERT_NE(open.boxes[1], nullptr);
        EXPECT_EQ(open.boxes[0]->accessibleName(), QStringLiteral("写入后读回校验(verify)"));
        EXPECT_EQ(open.boxes[1]->accessibleName(), QStringLiteral("下载成功后自动换下一个MAC地址(automac)"));
        EXPECT_TRUE(open.boxes[0]->isChecked());
        EXPECT_FALSE(open.boxes[1]->isChecked());
        open.boxes[0]->setChecked(false);
        open.boxes[1]->setChecked(true);
        ASSERT_TRUE(open.PressOk());
    }
    const CIniValues values = CIniFile(station.IniPath()).ReadAll();
    // The "missing" default tells an absent key apart from a written "0".
    EXPECT_EQ(values.GetString("A", "verify", "missing"), "0");
    EXPECT_EQ(values.GetString("A", "automac", "missing"), "1");
    {
        // A second sheet reads the keys that OK just wrote, so the flipped states must come back.
        COpenPlans open;
        EXPECT_FALSE(open.boxes[0]->isChecked());
        EXPECT_TRUE(open.boxes[1]->isChecked());
    }
}

TEST(PlanLineSwitches, APlanWithoutTheKeysGetsNoneWhileTheyStayOff)
{
    // Plan B holds neither verify nor automac.
    StationDir station("[Common]\r\nselect=0\r\nplan0=B\r\n[B]\r\nmac0=02:4B:56:00:00:31\r\n");
    {
        COpenPlans open;
        ASSERT_NE(open.boxes[1], nullptr);
        EXPECT_FALSE(open.boxes[0]->isChecked());
        EXPECT_FALSE(open.boxes[1]->isChecked());
        ASSERT_TRUE(open.PressOk());
    }
    const CIniValues values = CIniFile(station.IniPath()).ReadAll();
    // Both switches stayed off, and OK still left both keys out of the plan.
    EXPECT_EQ(values.GetString("B", "verify", "missing"), "missing");
    EXPECT_EQ(values.GetString("B", "automac", "missing"), "missing");
}

} // namespace

// The status-bar progress pane: the placement rule (text, four space widths, a tenth of the
// pane's height, never a negative width, no move when nothing changed), before and after
// its window exists, and what Clear gives back.
#include "ParamName.h"
#include "GuiTestKit.h"
#include "MainFrm.h"
#include "ProgressBar.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QTest>

namespace {

using Placement = CProgressBar::Placement;

// One case of CProgressBar::Place: the pane rectangle, whether a message is shown, the text and
// space widths in pixels, the size value and the rectangle expected back.
struct PlaceCase {
    const char* what;
    Placement pane;
    bool hasMessage;
    int textWidth;
    int spaceWidth;
    int size;
    Placement expected;
};

class PlacementRule : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlacementRule, FollowsTheResizeSteps)
{
    const PlaceCase& c = GetParam();
    // The case's text labels a failure, so the failing rule is named in the output.
    EXPECT_EQ(CProgressBar::Place(c.pane, c.hasMessage, c.textWidth, c.spaceWidth, c.size), c.expected)
        << c.what;
}

// Traces: a 20 px pane gives d = 20/10 = 2, so top +2 and bottom -2; with a message the left edge
// is 2 + 35 + 4*4 = 53; a 40 px pane against a 51 px left edge gives right = left; size 50 puts
// the right edge at 200 - 160*50/100 = 120; size 33 gives 101 - 101*67/100 = 101 - 67 = 34, and
// 19/10 truncates to 1; a 9 px pane gives d = 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, PlacementRule,
    ::testing::Values(
        PlaceCase{"empty message: the whole width, 2 px off a 20 px height", {0, 0, 300, 20}, false, 0, 4, 100,
                  {0, 2, 300, 18}},
        PlaceCase{"a message: four space widths after the text", {2, 3, 402, 23}, true, 35, 4, 100,
                  {2 + 35 + 16, 5, 402, 21}},
        PlaceCase{"a pane narrower than the text: width 0", {0, 0, 40, 20}, true, 35, 4, 100, {51, 2, 51, 18}},
        PlaceCase{"half the room right of the text", {0, 0, 200, 20}, true, 20, 5, 50, {40, 2, 120, 18}},
        PlaceCase{"truncated toward zero", {0, 0, 101, 19}, false, 0, 4, 33, {0, 1, 34, 18}},
        PlaceCase{"a low pane keeps its height", {0, 0, 100, 9}, false, 0, 4, 100, {0, 0, 100, 9}}),
    NameFromWhat{});

// A frame with a status bar and a pane 0, as the main window has it.
struct Frame {
    QMainWindow window;
    QLabel* pane0;
    QLabel* pane1;
    // Built with a parent but not yet Created, so it starts with no window of its own.
    CProgressBar bar{&window};

    Frame()
    {
        pane0 = new QLabel(QStringLiteral("就绪"), window.statusBar());
        pane0->setObjectName(QStringLiteral("pane0"));
        // An Ignored horizontal policy with stretch 1 lets pane0's width follow the status bar
        // rather than its text, while pane1 sits as a permanent widget at the right.
        pane0->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        window.statusBar()->addWidget(pane0, 1);
        pane1 = new QLabel(QStringLiteral("大写"), window.statusBar());
        pane1->setObjectName(QStringLiteral("pane1"));
        window.statusBar()->addPermanentWidget(pane1);
        window.resize(500, 300);
        window.show();
    }
    // Right and bottom are left + width and top + height, one past the last pixel, as the expected
    // Placements above use them.
    Placement PaneRect(QLabel* pane) const
    {
        const QRect g = pane->geometry();
        return {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    }
};

TEST(ProgressPane, DoesNothingBeforeItHasAWindow)
{
    Frame f;
    f.bar.SetText(QStringLiteral("(50%)"));
    // Before Create, SetPos returns 0 and Resize returns false, and the pane text stays untouched.
    EXPECT_EQ(f.bar.SetPos(40), 0);
    EXPECT_FALSE(f.bar.Resize());
    EXPECT_FALSE(f.bar.isVisible());
    EXPECT_EQ(f.pane0->text(), QStringLiteral("就绪"));
    f.bar.Clear(); // no window: nothing to give back
    EXPECT_EQ(f.pane0->text(), QStringLiteral("就绪"));
}

TEST(ProgressPane, PlacesItselfRightOfTheMessageAndMovesOnlyOnChange)
{
    Frame f;
    // Waits for the layout to give pane0 its width, as the placement below is measured from the
    // pane's geometry.
    ASSERT_TRUE(WaitUntil([&] { return f.pane0->width() > 100; }));
    // The last argument picks the pane: 0 here, 1 for the second bar in
    // ClearGivesThePaneItsTextBack.
    ASSERT_TRUE(f.bar.Create(f.window.statusBar(), QString(), 100, 100, false, 0));
    EXPECT_TRUE(f.bar.isVisible());
    EXPECT_EQ(f.bar.value(), 0);
    EXPECT_EQ(f.pane0->text(), QString()) << "the empty message replaces the idle text";
    const Placement pane = f.PaneRect(f.pane0);
    // d is the tenth of the pane's height, truncated, as in the rule cases.
    const int d = (pane.bottom - pane.top) / 10;
    EXPECT_EQ(f.bar.LastPlacement(), (Placement{pane.left, pane.top + d, pane.right, pane.bottom - d}));
    // QRect takes width and height, so the exclusive right and bottom become right - left and the
    // height less 2*d.
    EXPECT_EQ(f.bar.geometry(), QRect(pane.left, pane.top + d, pane.right - pane.left, pane.bottom - pane.top - 2 * d));

    f.bar.SetText(QStringLiteral("(50%)"));
    EXPECT_EQ(f.pane0->text(), QStringLiteral("(50%)"));
    const QFontMetrics metrics(f.window.statusBar()->font());
    // Same rule as the "a message" case: pane left, plus the text's advance, plus four space
    // advances, in the status bar's font.
    const int left = pane.left + metrics.horizontalAdvance(QStringLiteral("(50%)")) +
                     4 * metrics.horizontalAdvance(QLatin1Char(' '));
    EXPECT_EQ(f.bar.geometry().left(), left);
    // QRect::right() is left + width - 1, hence the +1 to compare with the exclusive right edge.
    EXPECT_EQ(f.bar.geometry().right() + 1, pane.right);

    // Unchanged message and pane: the bar is not moved again.
    int moves = 0;
    // Counts Move and Resize events reaching the bar; returning false lets every event through.
    struct Counter : QObject {
        int& n;
        explicit Counter(int& count) : n(count) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Move || e->type() == QEvent::Resize)
                ++n;
            return false;
        }
    } counter(moves);
    f.bar.installEventFilter(&counter);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(f.bar.Resize());
        f.bar.SetText(QStringLiteral("(50%)"));
    }
    // Lets any posted move or resize arrive before the count is read.
    QTest::qWait(20);
    EXPECT_EQ(moves, 0);
    f.bar.removeEventFilter(&counter);

    // SetPos returns the position it replaces: 0 right after Create, then 37.
    EXPECT_EQ(f.bar.SetPos(37), 0);
    EXPECT_EQ(f.bar.SetPos(38), 37);
}

TEST(ProgressPane, FollowsItsPaneWhenTheWindowIsResized)
{
    Frame f;
    ASSERT_TRUE(f.bar.Create(f.window.statusBar(), QString(), 100, 100, false, 0));
    f.window.resize(700, 300);
    // The pane grows through layout events after the resize, so the bar's placement is awaited
    // rather than read at once.
    ASSERT_TRUE(WaitUntil([&] { return f.bar.LastPlacement().right == f.PaneRect(f.pane0).right; }));
    EXPECT_EQ(f.bar.geometry().right() + 1, f.PaneRect(f.pane0).right);
}

TEST(ProgressPane, ClearGivesThePaneItsTextBack)
{
    Frame f;
    ASSERT_TRUE(f.bar.Create(f.window.statusBar(), QStringLiteral("x"), 100, 100, false, 0));
    f.bar.Clear();
    EXPECT_FALSE(f.bar.isVisible());
    EXPECT_EQ(f.pane0->text(), QStringLiteral("就绪"));

    CProgressBar other(&f.window);
    // A second bar on pane 1, whose text is saved when it is created and restored by Clear.
    ASSERT_TRUE(other.Create(f.window.statusBar(), QStringLiteral("x"), 100, 100, false, 1));
    EXPECT_EQ(f.pane1->text(), QStringLiteral("x"));
    other.Clear();
    EXPECT_EQ(f.pane1->text(), QStringLiteral("大写")) << "the text saved at creation";
}

TEST(ProgressPane, TheMainWindowCreatesItAfterItsFirstTimerTick)
{
    CMainFrame frame;
    // The frame is not shown yet, so the pane has no window and calls on it change nothing
    // visible.
    EXPECT_FALSE(frame.ProgressPane().HasWindow()) << "not before the 100 ms tick";
    frame.ProgressPane().SetText(QStringLiteral("early"));
    EXPECT_EQ(frame.ProgressPane().SetPos(10), 0);
    frame.show();
    ASSERT_TRUE(WaitUntil([&] { return frame.ProgressPane().HasWindow(); }));
    // The empty message given at creation replaces "early".
    EXPECT_EQ(frame.ProgressPane().Message(), QString()) << "the message set before is replaced";
    EXPECT_EQ(frame.ProgressPane().parentWidget(), frame.statusBar());
}

} // namespace

// The message sink: percentages, the console's clearing rule, the pane text and string numbers.
#include "Controls.h"
#include "MemoryConsole.h"
#include "hmsg/Msg.h"
#include "hmsg/MsgEx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct PercentCase {
    std::uint32_t done;
    std::uint32_t total;
    int percent;
};

class Percent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(Percent, BaseSinkSetsBarAndText)
{
    const PercentCase& c = GetParam();
    RecordingProgress bar;
    RecordingText percent;
    CMsg sink;
    sink.Attach(nullptr, nullptr, &bar, &percent);
    EXPECT_EQ(bar.rangeLower, 0);
    EXPECT_EQ(bar.rangeUpper, 100);
    sink.ShowProgress(c.done, c.total);
    ASSERT_EQ(bar.positions.size(), 1u);
    EXPECT_EQ(bar.positions[0], c.percent);
    EXPECT_EQ(percent.Last(), std::to_string(c.percent) + "%");
}

TEST_P(Percent, MainWindowSinkSetsPaneAndText)
{
    const PercentCase& c = GetParam();
    RecordingPane pane;
    MemoryConsole console;
    CMsgEx sink;
    sink.AttachToMainWindow(&pane, &console);
    sink.ShowProgress(c.done, c.total);
    ASSERT_EQ(pane.positions.size(), 1u);
    EXPECT_EQ(pane.positions[0], c.percent);
    EXPECT_EQ(sink.LastShownText(), "(" + std::to_string(c.percent) + "%)");
    ASSERT_EQ(pane.texts.size(), 1u);
    EXPECT_EQ(pane.texts[0], sink.LastShownText());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Percent,
    ::testing::Values(PercentCase{0, 0, 0}, PercentCase{5, 0, 0}, PercentCase{0, 3, 0},
                      PercentCase{1, 3, 33}, PercentCase{2, 3, 66}, PercentCase{3, 3, 100},
                      PercentCase{4, 3, 100}, PercentCase{60000000, 70000000, 85},
                      PercentCase{0xFFFFFFFFu, 0xFFFFFFFFu, 100},
                      PercentCase{0xFFFFFFFFu, 1, 100}, PercentCase{1, 0xFFFFFFFFu, 0}));

struct ClearCase {
    const char* what;
    std::string before;
    bool cleared;
};

class ConsoleClearing : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ConsoleClearing, ClearsOnlyAbove10000)
{
    const ClearCase& c = GetParam();
    MemoryConsole console;
    console.SetText(c.before);
    CMsg sink;
    sink.Attach(nullptr, &console, nullptr, nullptr);
    sink.AppendLog("新的一行\r\n");
    EXPECT_EQ(console.Text(), c.cleared ? "新的一行\r\n" : c.before + "新的一行\r\n") << c.what;
    EXPECT_EQ(console.Clears(), c.cleared ? 1 : 0) << c.what;
}

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ConsoleClearing,
    ::testing::Values(ClearCase{"empty", "", false},
                      ClearCase{"exactly 10000", std::string(10000, 'a'), false},
                      ClearCase{"10001", std::string(10001, 'a'), true},
                      ClearCase{"5000 Chinese characters count 10000", Repeat("汉", 5000), false},
                      ClearCase{"5001 Chinese characters count 10002", Repeat("汉", 5001), true}));

TEST(ConsoleClearing, TheAppendThatCrossesIsKeptAndTheNextStartsAfresh)
{
    MemoryConsole console;
    console.SetText(std::string(9999, 'a'));
    CMsg sink;
    sink.Attach(nullptr, &console, nullptr, nullptr);
    sink.AppendLog("bc"); // 10001 now, not checked until the next append
    EXPECT_EQ(console.Clears(), 0);
    sink.AppendLog("->下载完成\r\n");
    EXPECT_EQ(console.Text(), "->下载完成\r\n");
    sink.AppendLog("x");
    EXPECT_EQ(console.Text(), "->下载完成\r\nx");
}

TEST(PaneText, ComposesStatusAndPercent)
{
    RecordingPane pane;
    CMsgEx sink;
    sink.AttachToMainWindow(&pane, nullptr);
    sink.ShowStatus("abc");
    EXPECT_EQ(sink.LastShownText(), "abc()") << "status before any progress";
    sink.ShowProgress(1, 4);
    EXPECT_EQ(sink.LastShownText(), "abc(25%)");
    sink.ShowStatus("");
    EXPECT_EQ(sink.LastShownText(), "(25%)");
    sink.ShowProgress(7, 0);
    EXPECT_EQ(sink.LastShownText(), "(0%)");
    EXPECT_EQ(pane.texts, (std::vector<std::string>{"abc()", "abc(25%)", "(25%)", "(0%)"}));
}

TEST(PaneText, RepaintsOnlyWhenTheTextChanges)
{
    RecordingPane pane;
    CMsgEx sink;
    sink.AttachToMainWindow(&pane, nullptr);
    sink.ShowProgress(8192, 32768); // 25%
    EXPECT_EQ(pane.repaints.load(), 1);
    sink.ShowProgress(8200, 32768); // still 25%
    EXPECT_EQ(pane.repaints.load(), 1);
    sink.ShowProgress(9000, 32768); // 27%
    EXPECT_EQ(pane.repaints.load(), 2);
    sink.ShowStatus("TFTP");
    sink.ShowStatus("TFTP");
    EXPECT_EQ(pane.repaints.load(), 3);
    EXPECT_EQ(pane.texts, (std::vector<std::string>{"(25%)", "(27%)", "TFTP(27%)"}));
    EXPECT_EQ(pane.positions.size(), 3u) << "the bar position is set on every call";
}

TEST(StringNumbers, KnownNumbersGoThroughTheOverridesUnknownShowNothing)
{
    RecordingPane pane;
    MemoryConsole console;
    CMsgEx sink;
    sink.AttachToMainWindow(&pane, &console);
    EXPECT_TRUE(console.FixedPitch());

    sink.ShowStatusId(1);
    sink.AppendLogId(1);
    sink.ShowStatusId(99999);
    sink.AppendLogId(99999);
    EXPECT_TRUE(pane.texts.empty());
    EXPECT_EQ(pane.repaints.load(), 0);
    EXPECT_EQ(console.Text(), "");

    sink.ShowStatusId(57345);
    EXPECT_EQ(sink.LastShownText(), "就绪()");
    sink.AppendLogId(32773);
    EXPECT_EQ(console.Text(), "开始下载");
}

TEST(StringNumbers, BaseSinkShowsStatusInItsControl)
{
    RecordingText status;
    CMsg sink;
    sink.Attach(&status, nullptr, nullptr, nullptr);
    sink.ShowStatusId(4242);
    EXPECT_TRUE(status.texts.empty());
    sink.ShowStatusId(57345);
    EXPECT_EQ(status.Last(), "就绪");
}

TEST(Unbound, EveryOperationIsANoOp)
{
    CMsg base;
    base.ShowStatus("s");
    base.ShowStatusId(57345);
    base.AppendLog("x\r\n");
    base.AppendLogId(32773);
    base.ShowProgress(1, 2);
    base.ShowProgress(1, 0);

    CMsgEx sink;
    sink.ShowStatus("s");
    sink.AppendLog("x\r\n");
    sink.ShowProgress(1, 2);
    EXPECT_EQ(sink.LastShownText(), "");

    // A console alone: log lines arrive, progress still goes nowhere.
    MemoryConsole console;
    sink.AttachToMainWindow(nullptr, &console);
    sink.ShowProgress(1, 2);
    sink.AppendLog("y\r\n");
    EXPECT_EQ(console.Text(), "y\r\n");
    EXPECT_EQ(sink.LastShownText(), "");
}

TEST(BusyFlags, AreSetAndClearedTogether)
{
    CMsgEx sink;
    EXPECT_EQ(sink.IsBusy(), 0);
    EXPECT_EQ(sink.IsBusy2(), 0);
    sink.SetBusy();
    EXPECT_EQ(sink.IsBusy(), 1);
    EXPECT_EQ(sink.IsBusy2(), 1);
    sink.SetIdle();
    EXPECT_EQ(sink.IsBusy(), 0);
    EXPECT_EQ(sink.IsBusy2(), 0);
}

} // namespace

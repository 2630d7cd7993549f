// The message sinks: percentages, the console's clearing rule on the sink's own count, the
// pane text, string numbers, busy changes, job ends and message boxes as events.
#include "Controls.h"
#include "MemoryConsole.h"
#include "hmsg/Msg.h"
#include "hmsg/MsgEx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// done and total are passed to ShowProgress, and percent is the whole-number percentage that both
// the bar and the text are expected to show.
struct PercentCase {
    std::uint32_t done;
    std::uint32_t total;
    int percent;
};

class Percent : public ::testing::TestWithParam<PercentCase> {};

// Attaching sets the bar's range to 0..100 before any progress arrives; one ShowProgress then
// gives exactly one bar position and the percent text with a trailing '%'.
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

// The main-window sink reaches its listener only through Flush. With no status, the pane text is
// just the percentage in parentheses, and it equals what the front end received.
TEST_P(Percent, MainWindowSinkReportsPaneTextAndPosition)
{
    const PercentCase& c = GetParam();
    MemoryConsole front;
    CMsgEx sink;
    sink.Listen(&front);
    sink.ShowProgress(c.done, c.total);
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.Positions(), std::vector<int>{c.percent});
    EXPECT_EQ(sink.LastShownText(), "(" + std::to_string(c.percent) + "%)");
    EXPECT_EQ(front.PaneTexts(), std::vector<std::string>{sink.LastShownText()});
}

// Total 0 gives 0 whatever done is, and done above total stops at 100. Percentages are cut down,
// not rounded: 2 of 3 gives 66. 60000000 of 70000000 gives 85 only if done times 100 is not
// wrapped in 32 bits, and the same holds for 0xFFFFFFFF of 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Rules, Percent,
    ::testing::Values(PercentCase{0, 0, 0}, PercentCase{5, 0, 0}, PercentCase{0, 3, 0},
                      PercentCase{1, 3, 33}, PercentCase{2, 3, 66}, PercentCase{3, 3, 100},
                      PercentCase{4, 3, 100}, PercentCase{60000000, 70000000, 85},
                      PercentCase{0xFFFFFFFFu, 0xFFFFFFFFu, 100},
                      PercentCase{0xFFFFFFFFu, 1, 100}, PercentCase{1, 0xFFFFFFFFu, 0}),
    [](const ::testing::TestParamInfo<PercentCase>& p) {
        // Each test's name joins done and total, for example "1Of3", so every case gets its own
        // name.
        return std::to_string(p.param.done) + "Of" + std::to_string(p.param.total);
    });

// what labels the case in failure output, before is the first append, and cleared says whether the
// second append finds the console emptied.
struct ClearCase {
    const char* what;
    std::string before;
    bool cleared;
};

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The console count takes each ASCII byte as 1 and each Chinese character as 2. So 5000 characters
// count 10000 and do not clear, while 5001 count 10002 and do; only a count strictly above 10000
// clears.
const ClearCase kClearCases[] = {
    {"empty", "", false},
    {"exactly 10000", std::string(10000, 'a'), false},
    {"10001", std::string(10001, 'a'), true},
    {"5000 Chinese characters count 10000", Repeat("汉", 5000), false},
    {"5001 Chinese characters count 10002", Repeat("汉", 5001), true},
    {"9999 ASCII and one Chinese character count 10001", std::string(9999, 'a') + "汉", true},
};

// The rule on both sinks: the base sink tells its console control to clear itself, the
// main-window sink marks the append that clears; neither asks a control anything.
TEST(ConsoleClearing, ClearsOnlyAbove10000)
{
    // Fresh controls and sinks for each case keep any count from carrying over between cases.
    for (const ClearCase& c : kClearCases) {
        MemoryConsole control;
        CMsg base;
        base.Attach(nullptr, &control, nullptr, nullptr);
        base.AppendLog(c.before);
        base.AppendLog("新的一行\r\n");
        // When the console clears, only the new line remains: the clear comes before the new line
        // is appended.
        EXPECT_EQ(control.Text(), c.cleared ? "新的一行\r\n" : c.before + "新的一行\r\n") << c.what;
        EXPECT_EQ(control.Clears(), c.cleared ? 1 : 0) << c.what;

        MemoryConsole front;
        CMsgEx sink;
        sink.Listen(&front);
        sink.AppendLog(c.before);
        sink.AppendLog("新的一行\r\n");
        ASSERT_TRUE(sink.Flush());
        EXPECT_EQ(front.Text(), control.Text()) << c.what;
        EXPECT_EQ(front.Clears(), control.Clears()) << c.what;
        // The new line counts 10 (four Chinese characters at 2 each, plus CR and LF), so after a
        // clear the sink's count is 10, otherwise the length of before plus 10.
        EXPECT_EQ(sink.ConsoleCount(), c.cleared ? 10u : CMsg::ConsoleLength(c.before) + 10u) << c.what;
    }
}

// The limit is checked at the start of an append, against the count so far. The third append
// clears first and is then kept, and the fourth simply adds to it.
TEST(ConsoleClearing, TheAppendThatCrossesIsKeptAndTheNextStartsAfresh)
{
    MemoryConsole front;
    CMsgEx sink;
    sink.Listen(&front);
    sink.AppendLog(std::string(9999, 'a'));
    sink.AppendLog("bc"); // 10001 now, not looked at until the next append
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.Clears(), 0);
    sink.AppendLog("->下载完成\r\n");
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.Text(), "->下载完成\r\n");
    sink.AppendLog("x");
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.Text(), "->下载完成\r\nx");
    EXPECT_EQ(front.Clears(), 1);
}

// The pane text is the status followed by the percent in parentheses. Before any progress the
// parentheses are empty, and a total of 0 shows (0%).
TEST(PaneText, ComposesStatusAndPercent)
{
    MemoryConsole front;
    CMsgEx sink;
    sink.Listen(&front);
    sink.ShowStatus("abc");
    EXPECT_EQ(sink.LastShownText(), "abc()") << "status before any progress";
    sink.ShowProgress(1, 4);
    EXPECT_EQ(sink.LastShownText(), "abc(25%)");
    sink.ShowStatus("");
    EXPECT_EQ(sink.LastShownText(), "(25%)");
    sink.ShowProgress(7, 0);
    EXPECT_EQ(sink.LastShownText(), "(0%)");
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.PaneTexts(), (std::vector<std::string>{"abc()", "abc(25%)", "(25%)", "(0%)"}));
}

// A pane text is reported only when it changes, and a position only when the percentage changes.
// 8192 and 8200 of 32768 both give 25, 9000 gives 27 because 27.46 is cut down, and a repeated
// status sends nothing.
TEST(PaneText, ReportsOnlyWhatChanges)
{
    MemoryConsole front;
    CMsgEx sink;
    sink.Listen(&front);
    sink.ShowProgress(8192, 32768); // 25%
    sink.ShowProgress(8200, 32768); // still 25%
    sink.ShowProgress(9000, 32768); // 27%
    sink.ShowStatus("TFTP");
    sink.ShowStatus("TFTP");
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.PaneTexts(), (std::vector<std::string>{"(25%)", "(27%)", "TFTP(27%)"}));
    EXPECT_EQ(front.Positions(), (std::vector<int>{25, 27}));
}

// AttachToMainWindow sets the console to fixed pitch. One progress report gives exactly one pane
// text, one position and one repaint.
TEST(PaneText, AttachedControlsReceiveThePaneAndTheConsole)
{
    RecordingPane pane;
    MemoryConsole console;
    CMsgEx sink;
    sink.AttachToMainWindow(&pane, &console);
    EXPECT_TRUE(console.FixedPitch());
    sink.ShowProgress(1, 2);
    sink.AppendLog("y\r\n");
    sink.AttachToMainWindow(nullptr, nullptr); // delivers what was reported first
    EXPECT_EQ(console.Text(), "y\r\n");
    EXPECT_EQ(pane.texts, std::vector<std::string>{"(50%)"});
    EXPECT_EQ(pane.positions, std::vector<int>{50});
    EXPECT_EQ(pane.repaints.load(), 1);
}

// Numbers the sink has no text for (1 and 99999) show nothing at all. 57345 and 32773 do have
// texts, and a status given by number enters the pane text like any other status.
TEST(StringNumbers, KnownNumbersGoThroughTheOverridesUnknownShowNothing)
{
    MemoryConsole front;
    CMsgEx sink;
    sink.Listen(&front);
    sink.ShowStatusId(1);
    sink.AppendLogId(1);
    sink.ShowStatusId(99999);
    sink.AppendLogId(99999);
    ASSERT_TRUE(sink.Flush());
    EXPECT_TRUE(front.PaneTexts().empty());
    EXPECT_EQ(front.Text(), "");

    sink.ShowStatusId(57345);
    EXPECT_EQ(sink.LastShownText(), "就绪()");
    sink.AppendLogId(32773);
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.Text(), "开始下载");
}

// For an unknown number the base sink leaves its control untouched rather than setting an empty
// text.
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

// With no controls or listener bound, every call returns with nothing recorded, and Flush still
// reports success.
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
    sink.RequestMessageBox("m");
    sink.SetBusy();
    sink.SetIdle();
    EXPECT_TRUE(sink.Flush());
    EXPECT_EQ(sink.LastShownText(), "");
    EXPECT_EQ(sink.ConsoleCount(), 0u);

    // Bound later: only what comes from then on arrives.
    MemoryConsole front;
    // Binding later does not replay anything earlier: the message box requested while unbound
    // never reaches the front end.
    sink.Listen(&front);
    sink.AppendLog("y\r\n");
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.Text(), "y\r\n");
    EXPECT_TRUE(front.Boxes().empty());
}

// A busy event is queued only on a real change, so two SetBusy and two SetIdle calls give true
// then false. IsBusy and IsBusy2 follow the state at once, before any Flush.
TEST(Events, BusyChangesJobEndsAndBoxesArriveInOrder)
{
    MemoryConsole front;
    CMsgEx sink;
    sink.Listen(&front);
    EXPECT_EQ(sink.IsBusy(), 0);
    EXPECT_EQ(sink.IsBusy2(), 0);
    sink.SetBusy();
    EXPECT_EQ(sink.IsBusy(), 1);
    EXPECT_EQ(sink.IsBusy2(), 1);
    sink.SetBusy(); // no change, no event
    sink.AppendLog("->系统下载完成<-\r\n");
    sink.ReportJobEnded(1);
    sink.SetIdle();
    EXPECT_EQ(sink.IsBusy(), 0);
    EXPECT_EQ(sink.IsBusy2(), 0);
    sink.SetIdle();
    sink.RequestMessageBox("未指定计算机IP");
    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(front.BusyChanges(), (std::vector<bool>{true, false}));
    EXPECT_EQ(front.JobEnds(), std::vector<int>{1});
    EXPECT_EQ(front.Boxes(), std::vector<std::string>{"未指定计算机IP"});
    EXPECT_EQ(front.Text(), "->系统下载完成<-\r\n");
    // Overlaps counts listener calls that began while another listener call was still running.
    EXPECT_EQ(front.Overlaps(), 0);
}

// A listener's call never holds the sink: a listener may report through the sink itself
// (its report follows), and a caller never waits for a listener that takes its time.
class SlowEcho : public MemoryConsole {
public:
    explicit SlowEcho(CMsgEx& sink) : sink_(sink) {}
    void BusyChanged(bool busy) override
    {
        MemoryConsole::BusyChanged(busy);
        if (busy)
            sink_.AppendLog("echo\r\n"); // would deadlock if the sink held its lock
    }

private:
    CMsgEx& sink_;
};

// The echo appended inside BusyChanged is queued while the first batch is being delivered, which
// is why two Flush calls are needed. The order of echo and after is not checked.
TEST(Events, AListenerMayCallTheSink)
{
    CMsgEx sink;
    SlowEcho front(sink);
    sink.Listen(&front);
    sink.SetBusy();
    sink.AppendLog("after\r\n");
    ASSERT_TRUE(sink.Flush());
    ASSERT_TRUE(sink.Flush()); // the echo was queued while the first batch was delivered
    const std::string text = front.Text();
    EXPECT_NE(text.find("echo\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("after\r\n"), std::string::npos) << text;
    // front is declared after sink, so it is destroyed first; detaching here leaves the sink
    // without a listener before that happens.
    sink.Listen(nullptr);
}

} // namespace

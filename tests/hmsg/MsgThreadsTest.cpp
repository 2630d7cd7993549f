// The sink is called from the GUI thread, the download job, the loader job and the TFTP
// worker at once: every append stays whole, the console's clearing loses nothing that a
// one-at-a-time run would keep, the pane text is never torn, and the listener is called one
// event at a time.
#include "MemoryConsole.h"
#include "hmsg/MsgEx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kAppends = 250;

// Every line has the same length (counted as the console counts: ASCII 1, Chinese 2).
std::string LogLine(int thread, int i)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "->线程%d 第%04d块 ", thread, i);
    return std::string(buffer) + std::string(20, '.') + "\r\n";
}

std::string StatusText(int thread)
{
    return "任务" + std::to_string(thread);
}

bool IsWholePaneText(const std::string& text)
{
    std::set<std::string> statuses{""};
    for (int t = 0; t < kThreads; ++t)
        statuses.insert(StatusText(t));
    const std::size_t open = text.find('(');
    if (open == std::string::npos || text.back() != ')')
        return false;
    if (statuses.count(text.substr(0, open)) == 0)
        return false;
    const std::string percent = text.substr(open + 1, text.size() - open - 2);
    if (percent.empty())
        return true;
    if (percent.back() != '%' || percent.size() < 2 || percent.size() > 4)
        return false;
    for (std::size_t i = 0; i + 1 < percent.size(); ++i)
        if (percent[i] < '0' || percent[i] > '9')
            return false;
    return std::stoi(percent) <= 100;
}

TEST(SinkThreads, AppendsStayWholeAndPaneTextIsNeverTorn)
{
    MemoryConsole console;
    CMsgEx sink;
    sink.Listen(&console);

    std::latch start(kThreads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                sink.ShowStatus(StatusText(t));
                for (int i = 0; i < kAppends; ++i) {
                    sink.AppendLog(LogLine(t, i));
                    sink.ShowProgress(static_cast<std::uint32_t>(i + 1) * 1468u,
                                      static_cast<std::uint32_t>(kAppends) * 1468u);
                    if (i % 50 == 0)
                        sink.ShowStatus(StatusText(t));
                }
            });
    }

    ASSERT_TRUE(sink.Flush());
    EXPECT_EQ(console.Overlaps(), 0) << "two events reached the front end at once";

    // Whole lines only.
    const std::string text = console.Text();
    std::set<std::string> valid;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kAppends; ++i)
            valid.insert(LogLine(t, i));
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end";
        const std::string line = text.substr(pos, end + 2 - pos);
        EXPECT_EQ(valid.count(line), 1u) << "torn line: " << line;
        ++lines;
        pos = end + 2;
    }

    // One at a time, the console is emptied each time a full cycle of m lines has gone past
    // 10000; the number of clearings and of lines left follow from the count alone.
    const std::size_t lineLength = CMsg::ConsoleLength(LogLine(0, 0));
    const std::size_t total = static_cast<std::size_t>(kThreads) * kAppends;
    const std::size_t cycle = 10000 / lineLength + 1;
    const std::size_t clears = (total - 1) / cycle;
    EXPECT_EQ(static_cast<std::size_t>(console.Clears()), clears);
    EXPECT_EQ(lines, total - clears * cycle);

    const std::string lastShown = sink.LastShownText();
    const std::vector<std::string> texts = console.PaneTexts();
    ASSERT_FALSE(texts.empty());
    for (const std::string& shown : texts)
        EXPECT_TRUE(IsWholePaneText(shown)) << shown;
    EXPECT_EQ(texts.back(), lastShown);
    for (std::size_t i = 1; i < texts.size(); ++i)
        EXPECT_NE(texts[i], texts[i - 1]) << "repainted without a change";
}

} // namespace

// The command dialogue with the board's boot loader, against a scripted board on the master
// side of a pseudo-terminal pair. The board's script runs on its own thread and waits for
// what the station logs or reports where it must know the station has read something.
#include "xmodem/XModem.h"

#include "Pty.h"
#include "RecordingConsole.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kSoh = "\x01";
const std::string kSyn = "\x16";
const std::string kAck = "\x06";
const std::string kEnq = "\x05";
const std::string kCan = "\x18";
const std::string kTimeoutLine = "->CMD SYN 超时!\r\n";
const std::string kLinkLostLine = "->串口连接中断（串口设备已关闭或被拔出），请检查串口线后重新下载\r\n";
const std::string kRestartLine = "->RTU在执行命令时重新启动，请检查RTU电源后重新下载\r\n";
const std::string kBootText = "\r\nRomBOOT\r\n\r\nTreskBoot 2.4 (NAND)\r\n\r\n\r\nU-Boot 2010.06 (Kelvane RTU)\r\n";
constexpr int kWaitMs = 3000;   // how long a script waits for the station's next step

// The console log, as the station's operator would see it; scripts can wait for text in it.
using Console = CRecordingConsole;

// Keeps every progress report; scripts can wait for a count of them.
class ProgressSink : public CMsg {
public:
    void ShowProgress(std::uint32_t done, std::uint32_t total) override
    {
        std::lock_guard lock(reportsLock_);
        reports_.emplace_back(done, total);
        changed_.notify_all();
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Reports()
    {
        std::lock_guard lock(reportsLock_);
        return reports_;
    }
    bool WaitFor(std::size_t count, int ms = kWaitMs)
    {
        std::unique_lock lock(reportsLock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return reports_.size() >= count; });
    }

private:
    std::mutex reportsLock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports_;
};

// The board: a script on its own thread, joined before the test looks at the results.
class Board {
public:
    Board(CPty& pty, std::function<void(CPty&)> script)
        : thread_([&pty, s = std::move(script)] { s(pty); })
    {
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::jthread thread_;
};

// Runs op on its own thread, waits until the board's script says it got where it must, then
// calls interrupt (a cancel or a stop) and returns op's result; 99 when a wait runs out.
int RunInterrupted(const std::function<int()>& op, std::promise<void>& reached,
                   const std::function<void()>& interrupt)
{
    auto result = std::async(std::launch::async, op);
    if (reached.get_future().wait_for(3s) != std::future_status::ready) {
        ADD_FAILURE() << "the board's script never got there";
        return 99;
    }
    interrupt();
    if (result.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end";
        return 99;
    }
    return result.get();
}

XModemTiming Fast()
{
    XModemTiming t;
    t.commandPollMs = 2;
    t.requestWaitMs = 1000;
    t.commandIdleMs = 1000;
    t.bannerWaitMs = 1000;
    t.bannerPollMs = 1;
    t.afterBannerMs = 5;
    return t;
}

class XModemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Valid());
        ASSERT_EQ(port.Open(pty.SlavePath(), 115200, 8, 0, 0), 1);
        sink.Attach(nullptr, &console, nullptr, nullptr);
    }

    // Everything the station sent that the board has not read. Call after the board is joined.
    std::string UnreadByBoard()
    {
        const std::string marker = "#end-of-test#";
        port.Write(marker.data(), static_cast<int>(marker.size()));
        std::string got = pty.ReadUntil(marker, kWaitMs);
        EXPECT_GE(got.size(), marker.size());
        return got.size() >= marker.size() ? got.substr(0, got.size() - marker.size()) : got;
    }

    // Board side: the SOH, then the SYN that lets the command in.
    static bool AcceptRequest(CPty& board)
    {
        if (board.ReadExactly(1, kWaitMs) != kSoh)
            return false;
        return board.Write(kSyn) == 1;
    }

    // Board side: the request accepted and the command line read to its end.
    static bool TakeCommand(CPty& board)
    {
        return AcceptRequest(board) && !board.ReadUntil("\n", kWaitMs).empty();
    }

    CPty pty;
    CSerial port;
    Console console;
    ProgressSink sink;
};

// The station's own pacing: 100 ms polls, 10 s for the ready answer, 10 minutes without
// progress for a command, 18 s for the banner (polled every millisecond), 1 s between the two
// carriage returns. Only tests shorten them.
TEST(XModemTiming, StationValues)
{
    const XModemTiming t;
    EXPECT_EQ(t.commandPollMs, 100);
    EXPECT_EQ(t.requestWaitMs, 10000);
    EXPECT_EQ(t.commandIdleMs, 600000);
    EXPECT_EQ(t.bannerWaitMs, 18000);
    EXPECT_EQ(t.bannerPollMs, 1);
    EXPECT_EQ(t.afterBannerMs, 1000);
}

TEST_F(XModemTest, EmptyLineDrainsPendingOutputAndSendsNothing)
{
    ASSERT_EQ(pty.Write("board chatter\r\n"), 15u);
    ASSERT_TRUE(port.WaitReadable(kWaitMs));
    CXModem xm(port, sink, Fast());
    EXPECT_EQ(xm.SendCommand(""), -1);
    char buf[64];
    EXPECT_EQ(port.Read(buf, sizeof buf), 0);   // the chatter was drained
    EXPECT_EQ(UnreadByBoard(), "");
    EXPECT_EQ(console.Text(), "");
}

TEST_F(XModemTest, CommandRunsToSynWithProgress)
{
    const std::string line = "setenv bootargs mem=64M console=ttyS0,115200 \xe4\xb8\xad\r\tx\n";
    std::string received;
    Board board(pty, [&](CPty& b) {
        if (b.ReadExactly(1, kWaitMs) != kSoh)
            return;
        b.Write("echo\x16" "dropped");            // the ready answer; its read is dropped
        received = b.ReadUntil("\n", kWaitMs);
        b.Write("TFTP from server 192.168.1.10\r\n");
        console.WaitFor("TFTP from server");
        b.Write(kAck + "Loading: #" + kAck);
        sink.WaitFor(2);
        b.Write(kEnq);
        sink.WaitFor(3);
        b.Write("done\r\nU-Boot> " + kSyn + "after");   // finished: this read is not logged
    });
    CXModem xm(port, sink, Fast());
    xm.SetTransferSize(100000);
    EXPECT_EQ(xm.SendCommand(line), 1);
    board.Join();

    EXPECT_EQ(received, line);
    EXPECT_EQ(console.Text(), "TFTP from server 192.168.1.10\r\nLoading: #");
    using R = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(sink.Reports(), (std::vector<R>{{4096, 100000}, {8192, 100000}, {3 * 2112, 100000}}));
    EXPECT_EQ(UnreadByBoard(), "");
}

TEST_F(XModemTest, RequestPhaseLogsOtherBytesExactly)
{
    const std::string chatter = "a\0b\xff\xd6\xd0\r\n"s;   // raw bytes, a NUL and GBK text among them
    std::string received;
    Board board(pty, [&](CPty& b) {
        if (b.ReadExactly(1, kWaitMs) != kSoh)
            return;
        b.Write(chatter);
        console.WaitFor(chatter);
        b.Write(kSyn);
        received = b.ReadUntil("\n", kWaitMs);
        b.Write(kSyn);
    });
    CXModem xm(port, sink, Fast());
    EXPECT_EQ(xm.SendCommand("saveenv\n"), 1);
    board.Join();
    EXPECT_EQ(received, "saveenv\n");
    EXPECT_EQ(console.Text(), chatter);
}

// The board never says it is ready: the time-out line, and the command is not sent.
TEST_F(XModemTest, NoSynToTheRequestTimesOut)
{
    const std::pair<const char*, std::string> cases[] = {
        {"silent board", ""},
        {"board that only talks", "Hit any key to stop autoboot\r\n"},
    };
    for (const auto& [name, talk] : cases) {
        Console log;
        sink.Attach(nullptr, &log, nullptr, nullptr);
        Board board(pty, [&, t = talk](CPty& b) {
            if (b.ReadExactly(1, kWaitMs) == kSoh && !t.empty())
                b.Write(t);
        });
        CXModem xm(port, sink, Fast());
        EXPECT_EQ(xm.SendCommand("printenv\n"), 0) << name;
        board.Join();
        EXPECT_EQ(log.Text(), talk + kTimeoutLine) << name;
        EXPECT_EQ(UnreadByBoard(), "") << name;
        sink.Attach(nullptr, &console, nullptr, nullptr);
    }
}

TEST_F(XModemTest, CanEndsTheCommandAndItsReadIsNotLogged)
{
    Board board(pty, [&](CPty& b) {
        if (!TakeCommand(b))
            return;
        b.Write("Erasing Nor...\r\n");
        console.WaitFor("Erasing");
        b.Write("Error: protected sector\r\n" + kCan + "more" + kSyn);
    });
    CXModem xm(port, sink, Fast());
    EXPECT_EQ(xm.SendCommand("erase 10000000 +20000\n"), -1);
    board.Join();
    EXPECT_EQ(console.Text(), "Erasing Nor...\r\n");
    EXPECT_EQ(UnreadByBoard(), "");
}

// Text alone does not keep a command alive; progress bytes do, for as long as they come.
TEST_F(XModemTest, OnlyProgressBytesRestartTheIdleDeadline)
{
    XModemTiming timing = Fast();
    timing.commandIdleMs = 200;   // 200 ms of silence ends the command

    {
        Board board(pty, [&](CPty& b) {
            if (!TakeCommand(b))
                return;
            for (int i = 0; i < 3; ++i) {
                b.Write("still here\r\n");
                std::this_thread::sleep_for(5ms);
            }
        });
        CXModem xm(port, sink, timing);
        EXPECT_EQ(xm.SendCommand("nand erase\n"), 0);
        board.Join();
        EXPECT_EQ(console.Text(), "still here\r\nstill here\r\nstill here\r\n");
        EXPECT_TRUE(sink.Reports().empty());
    }

    // 24 progress bytes 25 ms apart: three times the budget, yet the command finishes.
    // One counter serves both kinds; each report uses the unit of the byte just seen.
    Board board(pty, [&](CPty& b) {
        if (!TakeCommand(b))
            return;
        for (std::size_t i = 1; i <= 24; ++i) {
            b.Write(i % 3 == 0 ? kEnq : kAck);
            if (!sink.WaitFor(i))
                return;
            std::this_thread::sleep_for(25ms);
        }
        b.Write(kSyn);
    });
    CXModem xm(port, sink, timing);
    // Transfer size 0: the reports still come, against a total of 0.
    EXPECT_EQ(xm.SendCommand("cp.b 20008000 10000000 0x3c000\n"), 1);
    board.Join();
    const auto reports = sink.Reports();
    ASSERT_EQ(reports.size(), 24u);
    for (std::size_t i = 1; i <= 24; ++i) {
        const std::uint32_t unit = i % 3 == 0 ? 2112 : 4096;
        EXPECT_EQ(reports[i - 1].first, i * unit) << i;
        EXPECT_EQ(reports[i - 1].second, 0u) << i;
    }
}

TEST_F(XModemTest, CancelEndsTheRunningOperationOnly)
{
    CXModem xm(port, sink, Fast());

    // A cancel between operations is forgotten.
    xm.Cancel();
    {
        Board board(pty, [&](CPty& b) {
            if (TakeCommand(b))
                b.Write(kSyn);
        });
        EXPECT_EQ(xm.SendCommand("version\n"), 1);
    }

    // During the request phase: the next poll returns 0, nothing logged.
    {
        std::promise<void> sohSeen;
        Board board(pty, [&](CPty& b) {
            if (b.ReadExactly(1, kWaitMs) == kSoh)
                sohSeen.set_value();
        });
        XModemTiming slow = Fast();
        slow.requestWaitMs = 600000;
        CXModem waiting(port, sink, slow);
        EXPECT_EQ(RunInterrupted([&] { return waiting.SendCommand("version\n"); }, sohSeen,
                                 [&] { waiting.Cancel(); }),
                  0);
        EXPECT_EQ(console.Text(), "");
    }

    // During the command phase: seen at the next read that brings bytes.
    std::promise<void> lineSeen;
    std::atomic<bool> ended {false};
    Board board(pty, [&](CPty& b) {
        if (!TakeCommand(b))
            return;
        lineSeen.set_value();
        for (int i = 0; i < 1000 && !ended.load(); ++i) {
            b.Write(".");
            std::this_thread::sleep_for(3ms);
        }
    });
    XModemTiming slow = Fast();
    slow.commandIdleMs = 600000;
    CXModem running(port, sink, slow);
    EXPECT_EQ(RunInterrupted([&] { return running.SendCommand("tftp 0x20008000 zImage\n"); },
                             lineSeen, [&] { running.Cancel(); }),
              0);
    ended.store(true);
    board.Join();
    EXPECT_EQ(console.Text().find_first_not_of('.'), std::string::npos);
}

// A stop ends a silent command at its next poll, however long the budget, and afterwards
// nothing reaches the board or the log until the stop is cleared.
TEST_F(XModemTest, StopEndsACommandAndStaysUntilCleared)
{
    XModemTiming timing = Fast();
    timing.commandIdleMs = 600000;
    CXModem xm(port, sink, timing);
    std::promise<void> lineSeen;
    Board board(pty, [&](CPty& b) {
        if (TakeCommand(b))
            lineSeen.set_value();
    });
    EXPECT_EQ(RunInterrupted([&] { return xm.SendCommand("saveenv\n"); }, lineSeen,
                             [&] { xm.RequestStop(); }),
              0);
    board.Join();

    EXPECT_TRUE(xm.StopRequested());
    EXPECT_EQ(xm.SendCommand("saveenv\n"), 0);
    EXPECT_EQ(xm.WaitBootBanner(), 0);
    EXPECT_EQ(UnreadByBoard(), "");
    EXPECT_EQ(console.Text(), "");

    xm.ClearStop();
    Board again(pty, [&](CPty& b) {
        if (TakeCommand(b))
            b.Write(kSyn);
    });
    EXPECT_EQ(xm.SendCommand("saveenv\n"), 1);
}

// A stop while the command line is still going out (the board has stopped reading it): the
// write ends before RequestStop returns, and no byte of it reaches the board afterwards.
TEST_F(XModemTest, StopEndsAWriteUnderWayBeforeItReturns)
{
    port.SetWriteTimeoutMs(20000);
    const std::string line = std::string(1 << 20, 'x') + "\n";   // far more than the line holds
    CXModem xm(port, sink, Fast());
    std::promise<void> writing;
    Board board(pty, [&](CPty& b) {
        if (AcceptRequest(b) && b.ReadExactly(100, kWaitMs).size() == 100)
            writing.set_value();
    });
    // Ended by the stop, not by the write's long time-out: the board reads nothing more.
    EXPECT_EQ(RunInterrupted([&] { return xm.SendCommand(line); }, writing, [&] {
                  board.Join();
                  xm.RequestStop();
              }),
              0);
    const std::string rest = pty.ReadSome(200);
    EXPECT_LT(rest.size() + 100, line.size());
    EXPECT_EQ(rest.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(pty.ReadSome(100), "") << "bytes reached the board after the stop";
    EXPECT_EQ(console.Text(), "");
}

// A stop cuts the pauses short: a request phase paced at a minute a poll ends at once.
TEST_F(XModemTest, StopWakesALongPause)
{
    XModemTiming timing = Fast();
    timing.commandPollMs = 60000;
    timing.requestWaitMs = 600000;
    CXModem xm(port, sink, timing);
    std::promise<void> sohSeen;
    Board board(pty, [&](CPty& b) {
        if (b.ReadExactly(1, kWaitMs) == kSoh) {
            sohSeen.set_value();
            b.Write(kSyn);
        }
    });
    EXPECT_EQ(RunInterrupted([&] { return xm.SendCommand("reset\n"); }, sohSeen,
                             [&] { xm.RequestStop(); }),
              0);
    board.Join();
    EXPECT_EQ(UnreadByBoard(), "");   // the line was never sent
    EXPECT_EQ(console.Text(), "");
}

// What the station sent while it waited for the banner: only whole groups of eight "Y".
bool OnlyWakeUps(const std::string& sent)
{
    return sent.size() % 8 == 0 && sent.find_first_not_of('Y') == std::string::npos;
}

TEST_F(XModemTest, BannerSplitOverTwoReads)
{
    std::string sent;
    Board board(pty, [&](CPty& b) {
        sent = b.ReadExactly(8, kWaitMs);
        b.Write("\r\nU-Bo");
        sent += b.ReadExactly(80, kWaitMs);   // ten more polls: the first half has been read
        b.Write("ot 2010.06 (Mar 1 2013)\r\n");
        sent += b.ReadUntil("\r", kWaitMs);
        sent += b.ReadUntil("\r", kWaitMs);
    });
    CXModem xm(port, sink, Fast());
    EXPECT_EQ(xm.WaitBootBanner(), 1);
    board.Join();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.substr(sent.size() - 2), "\r\r");
    EXPECT_TRUE(OnlyWakeUps(sent.substr(0, sent.size() - 2))) << sent;
    EXPECT_EQ(UnreadByBoard(), "");
    EXPECT_EQ(console.Text(), "");
}

// The 512-byte accumulator: text that would fill it empties it and is lost itself, however
// the board's output is cut into reads.
TEST_F(XModemTest, BannerAccumulatorWraps)
{
    const std::pair<std::size_t, int> cases[] = {{0, 1}, {505, 1}, {506, -1}, {508, -1}};
    XModemTiming timing = Fast();
    timing.bannerWaitMs = 2000;
    for (const auto& [before, expected] : cases) {
        CXModem xm(port, sink, timing);
        Board board(pty, [&, n = before](CPty& b) {
            if (b.ReadExactly(8, kWaitMs).size() == 8)
                b.Write(std::string(n, 'x') + "U-Boot");
        });
        EXPECT_EQ(xm.WaitBootBanner(), expected) << before;
        board.Join();
        const std::string sent = UnreadByBoard();
        if (expected == 1)
            EXPECT_EQ(sent.substr(sent.size() - 2), "\r\r") << before;
        else
            EXPECT_TRUE(OnlyWakeUps(sent)) << before;
    }

    // After a wrap the banner is seen again once it comes whole.
    std::string wakeUpsAfterWrap;
    timing.bannerWaitMs = 600000; // only the banner ends this wait
    CXModem xm(port, sink, timing);
    Board board(pty, [&](CPty& b) {
        if (b.ReadExactly(8, kWaitMs).size() != 8)
            return;
        b.Write(std::string(508, 'x') + "U-Boot");
        // Ten more polls: the station read the broken banner and goes on waiting.
        wakeUpsAfterWrap = b.ReadExactly(80, kWaitMs);
        b.Write("U-Boot");
    });
    EXPECT_EQ(xm.WaitBootBanner(), 1);
    board.Join();
    EXPECT_EQ(wakeUpsAfterWrap, std::string(80, 'Y'));
}

TEST_F(XModemTest, NoBannerTimesOutAtItsDeadline)
{
    XModemTiming timing = Fast();
    timing.bannerWaitMs = 50;
    CXModem xm(port, sink, timing);
    EXPECT_EQ(xm.WaitBootBanner(), -1);
    const std::string sent = UnreadByBoard();
    EXPECT_FALSE(sent.empty());
    EXPECT_TRUE(OnlyWakeUps(sent)) << sent;
    EXPECT_EQ(console.Text(), "");
}

TEST_F(XModemTest, CancelOrStopWhileWaitingForTheBanner)
{
    XModemTiming timing = Fast();
    timing.bannerWaitMs = 600000;
    {
        CXModem xm(port, sink, timing);
        auto result = std::async(std::launch::async, [&] { return xm.WaitBootBanner(); });
        ASSERT_EQ(pty.ReadExactly(8, kWaitMs).size(), 8u);
        xm.Cancel();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        EXPECT_TRUE(OnlyWakeUps(UnreadByBoard()));
    }

    // A stop in the pause between the two carriage returns: the second one is not sent.
    timing.afterBannerMs = 60000;
    CXModem xm(port, sink, timing);
    std::promise<void> crSeen;
    Board board(pty, [&](CPty& b) {
        if (b.ReadExactly(8, kWaitMs).size() != 8)
            return;
        b.Write("U-Boot");
        const std::string got = b.ReadUntil("\r", kWaitMs);
        if (!got.empty() && got.back() == '\r')
            crSeen.set_value();
    });
    EXPECT_EQ(RunInterrupted([&] { return xm.WaitBootBanner(); }, crSeen, [&] { xm.RequestStop(); }),
              0);
    board.Join();
    EXPECT_EQ(UnreadByBoard(), "");
}

// Deadlines no test waits out (a day): only what the board does can end an operation.
XModemTiming Endless()
{
    XModemTiming t = Fast();
    t.requestWaitMs = 24 * 3600 * 1000;
    t.commandIdleMs = 24 * 3600 * 1000;
    t.bannerWaitMs = 24 * 3600 * 1000;
    return t;
}

// Runs an operation of xm on its own thread; its result, or 99 when it has not ended within
// 10 s (the deadlines of Endless() last a day): it is then stopped.
int RunBounded(CXModem& xm, const std::function<int()>& op)
{
    auto result = std::async(std::launch::async, op);
    if (result.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end";
        xm.RequestStop();
        result.wait();
        return 99;
    }
    return result.get();
}

// The waits are deadlines, not counts of polls: with polls a minute apart, the banner wait
// and the wait for the ready answer still end at their deadlines of 50 ms (the 10 s of
// RunBounded only guard against a hang).
TEST_F(XModemTest, WaitsEndAtTheirDeadlinesHoweverLongThePolls)
{
    {
        XModemTiming timing = Endless();
        timing.bannerPollMs = 60000;
        timing.bannerWaitMs = 50;
        CXModem xm(port, sink, timing);
        EXPECT_EQ(RunBounded(xm, [&] { return xm.WaitBootBanner(); }), -1);
        EXPECT_TRUE(OnlyWakeUps(UnreadByBoard()));
    }
    XModemTiming timing = Endless();
    timing.commandPollMs = 60000;
    timing.requestWaitMs = 50;
    CXModem xm(port, sink, timing);
    EXPECT_EQ(RunBounded(xm, [&] { return xm.SendCommand("version\n"); }), 0);
    EXPECT_EQ(console.Text(), kTimeoutLine);
    EXPECT_EQ(UnreadByBoard(), kSoh) << "the line is never sent";
}

// The board goes away (its end of the link closes, as when the device is unplugged) or
// restarts (its boot text) while a command waits for it: the command ends at once with the
// cause on a line of its own. Words that only look like the banner change nothing.
TEST(XModemBoardLost, LinkLostOrRestartEndsTheCommandAtOnce)
{
    struct Case {
        const char* name;
        bool answered;                    // the board let the command line in (SYN)
        std::vector<std::string> output;  // what it prints next, piece by piece
        bool closes;                      // then its end of the link closes
        bool finishes;                    // then it ends the command with SYN
        int result;
        std::string log;
    };
    const Case cases[] = {
        {"link closed while the command runs", true, {"Copy to Flash... "}, true, false, 0,
         "Copy to Flash... \r\n" + kLinkLostLine},
        {"link closed before the board answers", false, {}, true, false, 0, kLinkLostLine},
        {"boot text while the command runs", true, {"Copy to Flash... ", kBootText}, false, false, 0,
         "Copy to Flash... " + kBootText + kRestartLine},
        {"banner split over two reads", true, {"Erasing...\r\nU-Bo", "ot 2010.06\r\nDRAM:  64 MiB"}, false,
         false, 0, "Erasing...\r\nU-Boot 2010.06\r\nDRAM:  64 MiB\r\n" + kRestartLine},
        {"boot text before the board answers", false, {kBootText}, false, false, 0, kBootText + kRestartLine},
        {"prompt and variable are no banner", true, {"U-Boot> ", "ver=U-Boot 2010.06\r\n"}, false, true, 1,
         "U-Boot> ver=U-Boot 2010.06\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pty = std::make_unique<CPty>();
        ASSERT_TRUE(pty->Valid());
        CSerial port;
        ASSERT_EQ(port.Open(pty->SlavePath(), 115200, 8, 0, 0), 1);
        Console log;
        ProgressSink sink;
        sink.Attach(nullptr, &log, nullptr, nullptr);
        CXModem xm(port, sink, Endless());
        // The board's script owns its end of the link until it is joined.
        Board board(*pty, [&](CPty& b) {
            if (b.ReadExactly(1, kWaitMs) != kSoh)
                return;
            if (c.answered && (b.Write(kSyn) != 1 || b.ReadUntil("\n", kWaitMs).empty()))
                return;
            std::string shown;
            for (const std::string& piece : c.output) {
                b.Write(piece);
                shown += piece;
                log.WaitFor(shown);
            }
            if (c.finishes)
                b.Write(kSyn);
            if (c.closes)
                pty.reset();
        });
        EXPECT_EQ(RunBounded(xm, [&] { return xm.SendCommand("cp.b 20008000 10400000 0x100000\n"); }), c.result);
        board.Join();
        EXPECT_EQ(log.Text(), c.log);
        EXPECT_EQ(port.LinkLost(), c.closes);
    }
}

// On a link that is already gone neither the banner wait nor the request waits out its
// polls: each says why at once.
TEST(XModemBoardLost, DeadLinkIsNoticedAtOnce)
{
    auto pty = std::make_unique<CPty>();
    ASSERT_TRUE(pty->Valid());
    CSerial port;
    ASSERT_EQ(port.Open(pty->SlavePath(), 115200, 8, 0, 0), 1);
    pty.reset();
    Console log;
    ProgressSink sink;
    sink.Attach(nullptr, &log, nullptr, nullptr);
    CXModem xm(port, sink, Endless());

    EXPECT_EQ(RunBounded(xm, [&] { return xm.WaitBootBanner(); }), -1);
    EXPECT_EQ(log.Text(), kLinkLostLine);
    EXPECT_EQ(RunBounded(xm, [&] { return xm.SendCommand("setenv serverip 192.168.1.10\n"); }), 0);
    EXPECT_EQ(log.Text(), kLinkLostLine + kLinkLostLine);
    EXPECT_EQ(xm.LastCommandOutput(), "");

    // A stop still ends an operation without a word, dead link or not.
    xm.RequestStop();
    EXPECT_EQ(xm.WaitBootBanner(), 0);
    EXPECT_EQ(xm.SendCommand("saveenv\n"), 0);
    EXPECT_EQ(log.Text(), kLinkLostLine + kLinkLostLine);
}

// Console text of numbered lines, size bytes, no handshake byte in it.
std::string NumberedLines(std::size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i) + ": 0123456789abcdef\r\n";
    text.resize(size);
    return text;
}

// The board's text of the last command, without the handshake's bytes: what it said before
// its SYN let the line in, then the command's output up to the SYN or CAN that ended it.
TEST_F(XModemTest, LastCommandOutputKeepsTheBoardsText)
{
    CXModem xm(port, sink, Fast());
    {
        Board board(pty, [&](CPty& b) {
            if (b.ReadExactly(1, kWaitMs) != kSoh)
                return;
            b.Write("U-Boot> ");
            console.WaitFor("U-Boot> ");
            b.Write("ready" + kSyn + "dropped");
            if (b.ReadUntil("\n", kWaitMs).empty())
                return;
            b.Write("Using macb0 device\r\nLoading: " + kAck + "#" + kAck + "#");
            sink.WaitFor(2);
            b.Write("\r\nBytes transferred = 8000 (1f40 hex)\r\n" + kSyn + "U-Boot> ");
        });
        EXPECT_EQ(xm.SendCommand("tftp 0x20008000 zImage\n"), 1);
        board.Join();
        EXPECT_EQ(xm.LastCommandOutput(),
                  "U-Boot> ready" "Using macb0 device\r\nLoading: ##\r\nBytes transferred = 8000 (1f40 hex)\r\n");
    }

    // A failed command: its text up to the CAN. A long one: its last 4096 bytes.
    const std::string longText = NumberedLines(6000);
    const std::pair<std::string, std::string> cases[] = {
        {"Erasing Nor...\r\nError: protected sector\r\n" + kCan + "more", "Erasing Nor...\r\nError: protected sector\r\n"},
        {longText + kSyn, longText.substr(longText.size() - 4096)},
    };
    for (const auto& [said, kept] : cases) {
        Board board(pty, [&, s = said](CPty& b) {
            if (TakeCommand(b))
                b.Write(s);
        });
        xm.SendCommand("erase 10000000 +20000\n");
        board.Join();
        EXPECT_EQ(xm.LastCommandOutput(), kept);
    }

    // Every command starts afresh, an empty line too.
    EXPECT_EQ(xm.SendCommand(""), -1);
    EXPECT_EQ(xm.LastCommandOutput(), "");
}

}  // namespace

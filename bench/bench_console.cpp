// The console under a burst: 10,000 log lines from a worker thread into the real window,
// offscreen. Measured: the longest time the GUI thread went without turning its event loop
// (a stall the operator would feel), the time until the last line showed, and whether every
// line the sink kept reached the console. Side by side with a plain peer: the same lines
// queued one by one to a bare text view on the GUI thread, appended as they come.
//   bench_console [LINES] [ROUNDS]
#include "KelvaneV2View.h"
#include "MainFrm.h"
#include "SinkBridge.h"
#include "hmsg/Msg.h"
#include "station/Station.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Line(int i)
{
    return "->第" + std::to_string(i) + "块 tftp 0x20008000 zImage 已传输 " + std::to_string(i * 8192) +
           " 字节\r\n";
}

// What the console holds after the lines, by the sink's clearing rule, as the view shows it.
QString ExpectedTail(int lines)
{
    std::size_t count = 0;
    std::string kept;
    for (int i = 0; i < lines; ++i) {
        const std::string line = Line(i);
        if (CMsg::CountAppend(count, line))
            kept.clear();
        kept += line;
    }
    QString text = QString::fromStdString(kept);
    text.remove(QLatin1Char('\r'));
    return text;
}

// The longest gap between two turns of the GUI thread's event loop while it runs.
class CStallMeter {
public:
    CStallMeter()
    {
        clock_.start();
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
                         [this] { Turn(); });
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                         [this] { Turn(); });
        beat_.setInterval(1);
        QObject::connect(&beat_, &QTimer::timeout, [this] { Turn(); });
        beat_.start();
    }
    void Reset()
    {
        last_ = clock_.nsecsElapsed();
        longest_ = 0;
    }
    double LongestMs() const { return static_cast<double>(longest_) / 1e6; }

private:
    void Turn()
    {
        const qint64 now = clock_.nsecsElapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    QElapsedTimer clock_;
    QTimer beat_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

struct Result {
    double stallMs = 0;
    double lastLineMs = 0;
    bool whole = false;
};

// Runs the event loop until done() or limitMs.
bool Spin(const std::function<bool()>& done, qint64 limitMs = 60000)
{
    QElapsedTimer limit;
    limit.start();
    while (!done() && limit.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

Result RunWindow(CMainFrame& frame, CStallMeter& meter, int lines, const QString& expected)
{
    CStation& station = frame.View().Station();
    frame.View().clear();
    station.Sink().Listen(nullptr); // a fresh count: the console starts empty
    station.Sink().Listen(&frame.View().Bridge());
    const QString last = QString::fromStdString(Line(lines - 1)).remove(QLatin1Char('\r'));
    QElapsedTimer clock;
    meter.Reset();
    clock.start();
    std::thread worker([&] {
        for (int i = 0; i < lines; ++i)
            station.Sink().AppendLog(Line(i));
    });
    Spin([&] { return frame.View().toPlainText().endsWith(last); });
    Result r;
    r.lastLineMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    worker.join();
    r.stallMs = meter.LongestMs();
    r.whole = frame.View().toPlainText() == expected;
    return r;
}

Result RunPeer(QPlainTextEdit& view, CStallMeter& meter, int lines, const QString& expected)
{
    view.clear();
    std::size_t count = 0;
    const QString last = QString::fromStdString(Line(lines - 1)).remove(QLatin1Char('\r'));
    QElapsedTimer clock;
    meter.Reset();
    clock.start();
    std::thread worker([&] {
        for (int i = 0; i < lines; ++i) {
            const std::string line = Line(i);
            const bool clear = CMsg::CountAppend(count, line);
            QMetaObject::invokeMethod(
                &view,
                [&view, clear, text = QString::fromStdString(line).remove(QLatin1Char('\r'))] {
                    if (clear)
                        view.clear();
                    QTextCursor cursor(view.document());
                    cursor.movePosition(QTextCursor::End);
                    cursor.insertText(text);
                },
                Qt::QueuedConnection);
        }
    });
    Spin([&] { return view.toPlainText().endsWith(last); });
    Result r;
    r.lastLineMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    worker.join();
    r.stallMs = meter.LongestMs();
    r.whole = view.toPlainText() == expected;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A station folder of its own and a TFTP server on any free port.
    char home[] = "/tmp/kelvane-bench-console-XXXXXX";
    if (::mkdtemp(home) == nullptr)
        return 2;
    ::setenv("KELVANE_HOME", home, 1);
    ::setenv("KELVANE_TFTP_PORT", "0", 1);
    const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    QApplication app(argc, argv);

    CMainFrame frame;
    frame.show();
    QPlainTextEdit peer;
    peer.setReadOnly(true);
    peer.setFont(frame.View().font());
    peer.resize(frame.View().size());
    peer.show();
    CStallMeter meter;
    Spin([] { return false; }, 300); // the window settles (its progress pane comes at 100 ms)
    const QString expected = ExpectedTail(lines);

    std::printf("console burst: %d lines from a worker thread, %d rounds (offscreen)\n", lines, rounds);
    std::printf("%-6s %-8s %16s %16s %8s\n", "round", "who", "longest stall ms", "last line ms", "whole");
    std::vector<double> windowStalls, peerStalls;
    bool allWhole = true;
    for (int round = 1; round <= rounds; ++round) {
        const Result w = RunWindow(frame, meter, lines, expected);
        const Result p = RunPeer(peer, meter, lines, expected);
        std::printf("%-6d %-8s %16.1f %16.1f %8s\n", round, "window", w.stallMs, w.lastLineMs, w.whole ? "yes" : "NO");
        std::printf("%-6d %-8s %16.1f %16.1f %8s\n", round, "peer", p.stallMs, p.lastLineMs, p.whole ? "yes" : "NO");
        windowStalls.push_back(w.stallMs);
        peerStalls.push_back(p.stallMs);
        allWhole = allWhole && w.whole && p.whole;
    }
    std::sort(windowStalls.begin(), windowStalls.end());
    std::sort(peerStalls.begin(), peerStalls.end());
    std::printf("median longest stall: window %.1f ms, peer %.1f ms (goal for the window: under 50 ms)\n",
                windowStalls[windowStalls.size() / 2], peerStalls[peerStalls.size() / 2]);
    frame.View().Station().Sink().Listen(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return allWhole ? 0 : 1;
}

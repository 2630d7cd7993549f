// The station's events on the GUI thread. The sink calls this object on its delivery thread;
// each call only queues the event and, when the queue was empty, posts one drain to the GUI
// thread, so the sink never waits for the window. On the GUI thread the drain emits the
// events as signals in the order they came, a slice of time at a time (a burst of log lines
// never holds the window up for long); consecutive log texts go out as one append.
#pragma once

#include "hmsg/SinkEvents.h"

#include <QObject>
#include <QString>

#include <deque>
#include <mutex>

class CSinkBridge : public QObject, public ISinkEvents {
    Q_OBJECT

public:
    explicit CSinkBridge(QObject* parent = nullptr);

    void LogAppended(const std::string& text, bool cleared) override;
    void StatusText(const std::string& text) override;
    void Progress(int percent) override;
    void BusyChanged(bool busy) override;
    void JobEnded(int result) override;
    void MessageBoxRequest(const std::string& text) override;

    // Longest time one drain keeps the GUI thread (milliseconds).
    static constexpr int kSliceMs = 8;

signals:
    void logAppended(const QString& text, bool cleared);
    void statusText(const QString& text);
    void progress(int percent);
    void busyChanged(bool busy);
    void jobEnded(int result);
    void messageBoxRequest(const QString& text);

private:
    enum class Kind { Log, Status, Progress, Busy, JobEnded, Box };
    struct Event {
        Kind kind;
        std::string text;
        int value;
    };

    void Post(Kind kind, std::string text, int value);
    void Drain();

    std::mutex lock_;
    std::deque<Event> queue_;
    bool posted_ = false; // a drain is on its way to the GUI thread
};

/*
 * Hands station events from the sink's thread to the GUI thread through a mutex-guarded queue and
 * one queued call to Drain. posted_ stays true from the first Post until a Drain finds the queue
 * empty, so a burst of events costs one posted call. When its time slice runs out, Drain posts
 * itself again instead of clearing posted_.
 */
#include "SinkBridge.h"

#include <QElapsedTimer>
#include <QMetaObject>

CSinkBridge::CSinkBridge(QObject* parent) : QObject(parent) {}

void CSinkBridge::Post(Kind kind, std::string text, int value)
{
    {
        std::lock_guard guard(lock_);
        queue_.push_back(Event{kind, std::move(text), value});
        // A drain already on its way will take this event too.
        if (posted_)
            return;
        posted_ = true;
    }
    // Queued: posts an event to the GUI thread and returns at once.
    QMetaObject::invokeMethod(this, [this] { Drain(); }, Qt::QueuedConnection);
}

void CSinkBridge::LogAppended(const std::string& text, bool cleared)
{
    Post(Kind::Log, text, cleared ? 1 : 0);
}

void CSinkBridge::StatusText(const std::string& text)
{
    Post(Kind::Status, text, 0);
}

void CSinkBridge::Progress(int percent)
{
    Post(Kind::Progress, {}, percent);
}

void CSinkBridge::BusyChanged(bool busy)
{
    Post(Kind::Busy, {}, busy ? 1 : 0);
}

void CSinkBridge::JobEnded(int result)
{
    Post(Kind::JobEnded, {}, result);
}

void CSinkBridge::MessageBoxRequest(const std::string& text)
{
    Post(Kind::Box, text, 0);
}

void CSinkBridge::Drain()
{
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        Event event;
        std::string log;
        bool cleared = false;
        {
            std::lock_guard guard(lock_);
            if (queue_.empty()) {
                posted_ = false;
                return;
            }
            // Reposting keeps posted_ true, so Posts made meanwhile add no drain of their own.
            if (slice.elapsed() >= kSliceMs) {
                // The rest in a later drain: paints and input come between.
                QMetaObject::invokeMethod(this, [this] { Drain(); }, Qt::QueuedConnection);
                return;
            }
            // Consecutive log texts become one append; a clear drops what came before it.
            while (!queue_.empty() && queue_.front().kind == Kind::Log) {
                Event& e = queue_.front();
                if (e.value != 0) {
                    log.clear();
                    cleared = true;
                }
                log += e.text;
                queue_.pop_front();
            }
            // With no log text gathered, the single front event is taken instead; the queue is
            // non-empty here because of the check above.
            if (log.empty() && !cleared) {
                event = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        // Signals go out after the lock is released, so a slot that reaches Post again does not
        // block on the non-recursive lock_.
        if (!log.empty() || cleared) {
            emit logAppended(QString::fromStdString(log), cleared);
            continue;
        }
        switch (event.kind) {
        // Log events never reach the switch, since the merge loop above takes them all.
        case Kind::Log: break;
        case Kind::Status: emit statusText(QString::fromStdString(event.text)); break;
        case Kind::Progress: emit progress(event.value); break;
        case Kind::Busy: emit busyChanged(event.value != 0); break;
        case Kind::JobEnded: emit jobEnded(event.value); break;
        case Kind::Box: emit messageBoxRequest(QString::fromStdString(event.text)); break;
        }
    }
}

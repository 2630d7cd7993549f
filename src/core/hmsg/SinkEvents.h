// What the station tells its front end: the one event interface of the main-window sink.
// The sink calls it on a delivery thread of its own, outside every lock of the core, one call
// at a time and in the order the reports were made; each text arrives whole. A front end
// only receives: nothing in the core asks it for anything or waits for it.
#pragma once

#include <string>

class ISinkEvents {
public:
    virtual ~ISinkEvents() = default;
    // Text appended at the end of the console. cleared: the console is to be emptied first
    // (it held more than 10000 characters, counted as the station's GBK texts count).
    virtual void LogAppended(const std::string& text, bool cleared) = 0;
    // The progress pane's message text, such as "abc(25%)"; only when it changes.
    virtual void StatusText(const std::string& text) = 0;
    // The progress pane's bar position, 0 to 100; the first one shows the bar. Only when the
    // whole percentage changes.
    virtual void Progress(int percent) = 0;
    // The engine's busy state changed (a job started, ended or was stopped).
    virtual void BusyChanged(bool busy) = 0;
    // A job ended: 1 it finished, 0 a stage failed, -1 it was stopped. Once per started job.
    virtual void JobEnded(int result) = 0;
    // A message box with the application title and an OK button.
    virtual void MessageBoxRequest(const std::string& text) = 0;
};

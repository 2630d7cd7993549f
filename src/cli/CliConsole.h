// The headless front end's controls: the console log goes to stdout as it comes, the
// progress pane to stderr (a live line when stderr is a terminal, nothing otherwise),
// message boxes to stderr.
#pragma once

#include "hmsg/Controls.h"
#include "hmsg/SinkEvents.h"

#include <string>

// Never cleared: what went to stdout stays there.
class CStdoutConsole : public IConsoleControl {
public:
    void AppendAtEnd(const std::string& text) override;
};

class CStderrProgressPane : public IProgressPane {
public:
    CStderrProgressPane();
    int SetPos(int pos) override;
    void SetMessageText(const std::string& text) override;
    void Repaint() override;
    // Ends the live line (call before exiting).
    void Finish();

private:
    bool live_;
    bool drawn_ = false;
    int pos_ = 0;
    std::string text_;
};

class CStderrNotifier : public INotifier {
public:
    void MessageBox(const std::string& text) override;
};

// The station's events for kelvane-cli: log text to stdout, the pane to stderr, message boxes
// to stderr; busy changes and job ends need no output.
class CCliEvents : public ISinkEvents {
public:
    void LogAppended(const std::string& text, bool cleared) override;
    void StatusText(const std::string& text) override;
    void Progress(int percent) override;
    void BusyChanged(bool) override {}
    void JobEnded(int) override {}
    void MessageBoxRequest(const std::string& text) override;
    // Ends the live progress line (call before exiting, once the sink has been flushed).
    void Finish() { pane_.Finish(); }

private:
    CStdoutConsole console_;
    CStderrProgressPane pane_;
    CStderrNotifier boxes_;
};

// The headless front end's controls: the console log goes to stdout as it comes, the
// progress pane to stderr (a live line when stderr is a terminal, nothing otherwise).
#pragma once

#include "hmsg/Controls.h"

#include <string>

class CStdoutConsole : public IConsoleControl {
public:
    std::size_t GetTextLength() override { return 0; } // stdout is never cleared
    void Clear() override {}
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

/*
 * Backs the headless front end. Console text goes to stdout and is flushed at once. The progress
 * pane keeps a position and a text, and redraws a single stderr line only when stderr is a
 * terminal. CCliEvents hands each station event to one of the three.
 */
#include "CliConsole.h"

#include <cstdio>
#include <unistd.h>

void CStdoutConsole::AppendAtEnd(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Decided once at construction; when stderr is redirected, Repaint and Finish print nothing.
CStderrProgressPane::CStderrProgressPane() : live_(isatty(STDERR_FILENO) == 1) {}

int CStderrProgressPane::SetPos(int pos)
{
    const int previous = pos_;
    pos_ = pos;
    return previous;
}

void CStderrProgressPane::SetMessageText(const std::string& text)
{
    text_ = text;
}

void CStderrProgressPane::Repaint()
{
    if (!live_)
        return;
    constexpr int width = 40;
    // Percent to cells: pos 50 fills 50 * 40 / 100 = 20 of the 40 cells.
    const int filled = pos_ * width / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    // The carriage return redraws over the same line and the escape erases whatever a longer
    // earlier text left behind.
    std::fprintf(stderr, "\r[%s] %s\033[K", bar.c_str(), text_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void CStderrProgressPane::Finish()
{
    if (live_ && drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

void CStderrNotifier::MessageBox(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void CCliEvents::LogAppended(const std::string& text, bool)
{
    console_.AppendAtEnd(text);
}

void CCliEvents::StatusText(const std::string& text)
{
    pane_.SetMessageText(text);
    pane_.Repaint();
}

void CCliEvents::Progress(int percent)
{
    // Only stored; the bar moves at the next StatusText repaint.
    pane_.SetPos(percent);
}

void CCliEvents::MessageBoxRequest(const std::string& text)
{
    boxes_.MessageBox(text);
}

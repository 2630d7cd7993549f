// The controls a message sink reports to. They only receive: a sink keeps its own count of
// the console's text and never asks a control for anything. The main-window sink reports
// through its event interface (SinkEvents.h); these controls serve the base sink, and the
// main-window sink's AttachToMainWindow for front ends that bind a pane and a console alone.
#pragma once

#include <string>

// A one-line text display (status or percent text).
class ITextControl {
public:
    virtual ~ITextControl() = default;
    virtual void SetText(const std::string& text) = 0;
};

// The multi-line console.
class IConsoleControl {
public:
    virtual ~IConsoleControl() = default;
    // Empties the console (the sink's 10000-character rule says when).
    virtual void Clear() {}
    // Puts an empty selection at the end, scrolls to it and replaces it by text (no undo step).
    virtual void AppendAtEnd(const std::string& text) = 0;
    // Sets the console's font to the system's fixed-pitch font.
    virtual void SetFixedPitchFont() {}
    // Never asked by a sink (each counts the text itself); a control may still declare it.
    virtual std::size_t GetTextLength() { return 0; }
};

// A progress bar with a range.
class IProgressControl {
public:
    virtual ~IProgressControl() = default;
    virtual void SetRange(int lower, int upper) = 0;
    virtual void SetPos(int pos) = 0;
};

// The status-bar progress pane of the main window: a message at the left, a bar to its right.
class IProgressPane {
public:
    virtual ~IProgressPane() = default;
    // Makes the bar visible and sets its position; returns the previous position (0 with no window).
    virtual int SetPos(int pos) = 0;
    virtual void SetMessageText(const std::string& text) = 0;
    // Repaints the pane with its background erased.
    virtual void Repaint() = 0;
};

// Message boxes with the application title, for refused commands and register results.
class INotifier {
public:
    virtual ~INotifier() = default;
    virtual void MessageBox(const std::string& text) = 0;
};

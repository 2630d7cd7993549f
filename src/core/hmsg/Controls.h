// The controls the message sink reports to. The core only knows these small interfaces;
// each front end implements them (Qt widgets in the window, stdout/stderr in kelvane-cli,
// an in-memory console in tests).
#pragma once

#include <string>

// A one-line text display (status or percent text).
class ITextControl {
public:
    virtual ~ITextControl() = default;
    virtual void SetText(const std::string& text) = 0;
};

// The multi-line console. Lengths are counted as the control counts them.
class IConsoleControl {
public:
    virtual ~IConsoleControl() = default;
    virtual std::size_t GetTextLength() = 0;
    virtual void Clear() = 0;
    // Puts an empty selection at the end, scrolls to it and replaces it by text (no undo step).
    virtual void AppendAtEnd(const std::string& text) = 0;
    // Sets the console's font to the system's fixed-pitch font.
    virtual void SetFixedPitchFont() {}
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

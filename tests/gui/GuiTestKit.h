// Helpers for the window's tests: the application on the offscreen platform (made once for the
// program, before any test runs), bounded waits that keep the event loop turning, and the
// message boxes the window opens.
#pragma once

#include <QString>

#include <functional>

class QAbstractButton;
class QMessageBox;
class QWidget;

// Turns the event loop until done() holds or limitMs pass; true when it holds.
bool WaitUntil(const std::function<bool()>& done, int limitMs = 10000);
// The station's message box that is open now (the last one opened), or nullptr.
QMessageBox* OpenBox();
// Waits (bounded) for a message box with text and answers it with the button whose
// caption is answer; true when it was there.
bool Answer(const QString& text, const QString& answer, int limitMs = 10000);
// The button of parent whose caption is text, or nullptr.
QAbstractButton* ButtonNamed(QWidget* parent, const QString& text);

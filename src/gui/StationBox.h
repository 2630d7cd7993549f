// Message boxes of the window: the application title as caption, Chinese buttons (确定, or 是
// and 否), application-modal, and never a nested event loop: the box is opened and the
// caller connects to its answer.
#pragma once

#include <QString>

class QMessageBox;
class QWidget;

// The product title: the window's caption and every message box's.
QString AppTitle();

// Opens a box with text and an OK button ("确定"), or Yes and No ("是", "否") with a question
// mark when yesNo; an OK box shows a warning sign, or an information sign when warning is
// false. It deletes itself when closed. Connect to its finished signal for the answer (the
// box's result is QMessageBox::Yes, No or Ok).
QMessageBox* OpenStationBox(QWidget* parent, const QString& text, bool yesNo, bool warning = true);

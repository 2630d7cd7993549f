// The window's look at the MAC addresses before a download starts: an address a finished job
// already sent to a board gets a warning line in the console, and the operator is asked
// whether to go on (re-flashing a repaired board with its own addresses is legitimate).
#pragma once

#include "download/Download.h"

#include <functional>

class CStation;
class QMessageBox;
class QWidget;

// Runs go at once when the download with items sends no reused address (and returns null);
// otherwise writes the warning lines, opens the Yes/No question and runs go on Yes. The
// question is opened, never run: the window goes on meanwhile.
QMessageBox* StartUnlessReusedMacs(QWidget* parent, CStation& station, const DownloadItems& items,
                                   std::function<void()> go);

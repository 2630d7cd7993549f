// The window's look at the MAC addresses before a download starts: an address a finished job
// already sent to a board gets a warning line in the console, and the operator is asked
// whether to go on (re-flashing a repaired board with its own addresses is legitimate).
#pragma once

#include "download/Download.h"

#include <functional>

class CStation;
class QWidget;

// Looks the plan's addresses up in the records beside the GUI thread (a year of rows takes a
// moment to read); then, on the GUI thread, runs go when the download with items sends no
// reused address, or writes the warning lines, opens the Yes/No question and runs go on Yes.
// done runs once the look-up is over, before go or the question. The question is opened,
// never run: the window goes on meanwhile.
void StartUnlessReusedMacs(QWidget* parent, CStation& station, const DownloadItems& items,
                           std::function<void()> go, std::function<void()> done);

// The station's working objects and the console's commands that both front ends share: the
// start-up, the checks before a download, start and stop of a download job, closing the
// serial port and the exit question. The window and kelvane-cli each own one CStation and
// bind its sink to their own controls.
#pragma once

#include "download/Download.h"
#include "download/JobSink.h"
#include "hmsg/Controls.h"
#include "hmsg/MsgEx.h"
#include "serial/Serial.h"
#include "tftp/TftpServer.h"
#include "xmodem/XModem.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class CStation {
public:
    // notifier: message boxes of refused commands; timing: the dialogue's pacing (tests
    // shorten it).
    explicit CStation(INotifier& notifier, XModemTiming timing = {});
    CStation(const CStation&) = delete;
    CStation& operator=(const CStation&) = delete;
    ~CStation();

    // Console start-up: start the TFTP server, settle the serial port's name ("COM1" written
    // back when download.ini has none) and load the plan. The front end then binds the sink
    // to its controls.
    void StartUp();
    // Hands the current plan's file table to the TFTP server.
    void LoadPlan();
    // The checks before a download: 1 go on, 0 refused (a message box says why).
    int PreStartChecks();
    // Start download, first half: the checks, then the current plan read once (settings and
    // image bytes) and handed to the TFTP server. 1 go on to the item choice.
    int PrepareDownload();
    // Start download, second half: copy the chosen items into the engine and start the job on
    // the plan read by PrepareDownload (read now when there was none). 1 started, 0 a job
    // still runs.
    int StartDownload(const DownloadItems& items);
    // Stop download (after the operator confirmed): stops the job and says so in the log.
    void StopDownload();
    // Close serial port. While a download job runs the close waits for its end.
    void ClosePort();
    // 1 when the window may close; askYesNo puts a Yes/No question and returns true on Yes.
    int ConfirmExit(const std::function<bool(const std::string&)>& askYesNo);

    // Enabling rules of the commands.
    bool CanStart() { return sink_.IsBusy2() == 0; }
    bool CanStop() { return sink_.IsBusy2() == 1 && engine_.IsDownloadRunning(); }
    bool CanClosePort() { return sink_.IsBusy() == 0 && sink_.IsBusy2() == 0 && serial_.IsOpen() == 1; }

    CMsgEx& Sink() { return sink_; }
    CDownload& Engine() { return engine_; }
    CTftpServer& Tftp() { return tftp_; }
    CSerial& Serial() { return serial_; }
    CXModem& Console() { return console_; }

private:
    INotifier& notifier_;
    // Declared so that each object is built after, and destroyed before, what it refers to;
    // the destructor stops the engine first of all.
    CMsgEx sink_;
    CJobSink jobSink_;
    CSerial serial_;
    CXModem console_;
    CTftpServer tftp_;
    CDownload engine_;
    std::atomic<bool> closePending_{false};
    std::shared_ptr<const PlanSnapshot> prepared_; // GUI thread only
};

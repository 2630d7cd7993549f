// The station's working objects and the console's commands that both front ends share: the
// start-up, the checks before a download, start and stop of a download job, closing the
// serial port and the exit question. The window and kelvane-cli each own one CStation and
// listen to its sink's events (log, status, progress, busy changes, job ends, message boxes).
#pragma once

#include "download/Download.h"
#include "download/JobSink.h"
#include "hmsg/Controls.h"
#include "hmsg/MsgEx.h"
#include "serial/Serial.h"
#include "station/StartCause.h"
#include "tftp/TftpServer.h"
#include "tftp/UpdateTransfer.h"
#include "xmodem/XModem.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class CStation {
public:
    // timing: the dialogue's pacing (tests shorten it). Message boxes of refused commands
    // are the sink's message-box events.
    explicit CStation(XModemTiming timing = {});
    // Message boxes to notifier, called on the thread of the refused command, instead of as
    // events: for the front ends and tests that have not moved to the events yet.
    explicit CStation(INotifier& notifier, XModemTiming timing = {});
    CStation(const CStation&) = delete;
    CStation& operator=(const CStation&) = delete;
    ~CStation();

    // Which front end shows the refusals: their cause lines name where a setting is
    // changed (the options sheet, or download.ini). The window unless told otherwise.
    void SetFrontEnd(FrontEnd frontEnd) { frontEnd_ = frontEnd; }

    // Console start-up: start the TFTP server, settle the serial port's name ("COM1" written
    // back when download.ini has none) and load the plan. The front end then binds the sink
    // to its controls.
    void StartUp();
    // Hands the current plan's file table to the TFTP server.
    void LoadPlan();
    // The checks before a download: 1 go on, 0 refused (a message box says why: the
    // console's text, then one line that names what was tried and why it failed).
    int PreStartChecks();
    // Start download, first half: the checks, then the current plan read once (settings and
    // image bytes) and handed to the TFTP server. 1 go on to the item choice.
    int PrepareDownload();
    // Start download, second half: copy the chosen items into the engine and start the job on
    // the plan read by PrepareDownload (read now when there was none). 1 started, 0 a job
    // still runs.
    int StartDownload(const DownloadItems& items);
    // The plan PrepareDownload read, for a look before the start (null before it ran).
    std::shared_ptr<const PlanSnapshot> PreparedPlan() const { return prepared_; }
    // Start loader download: closes the serial port (the boot ROM's link needs it), then
    // the loader job. 1 started; its end is a job-ended event like a download's.
    int StartLoader();
    // Stop download (after the operator confirmed): stops the job and says so in the log.
    // Returns within about 500 ms; the job-ended event (-1) follows.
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
    // The program update to a running RTU (the update dialog's transfer).
    CUpdateTransfer& Update() { return update_; }

private:
    // Reports the end of the job started last, once.
    void JobEnded(int result);
    void MessageBox(const std::string& text);
    // The refusal's text followed by its cause line.
    void Refuse(const std::string& text, const std::string& cause);
    // The station folder's or download.ini's problem, if any: now, or as it was at start-up
    // when download.ini is still what start-up left (it may have written the port into a
    // missing or empty file).
    std::string FolderCause();

    INotifier* notifier_ = nullptr; // non-owning; none: message boxes are sink events

    // Declared so that each object is built after, and destroyed before, what it refers to;
    // the destructor stops the engine first of all.
    CMsgEx sink_;
    CJobSink jobSink_;
    CSerial serial_;
    CXModem console_;
    CTftpServer tftp_;
    CDownload engine_;
    CUpdateTransfer update_;
    std::atomic<bool> closePending_{false};
    std::atomic<bool> jobOpen_{false}; // a started job whose end is not reported yet
    std::shared_ptr<const PlanSnapshot> prepared_; // GUI thread only
    FrontEnd frontEnd_ = FrontEnd::Window;
    // The folder's or download.ini's problem found at start-up, and download.ini's state
    // (size, change time, file) after start-up (GUI thread only).
    std::string startUpCause_;
    std::string startUpStamp_;
};

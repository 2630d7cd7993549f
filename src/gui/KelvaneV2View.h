// The operator console: a read-only, word-wrapping, fixed-pitch text view in which every job
// writes its log. It owns the station (engine, TFTP server, sink, dialogue, serial port), the
// bridge that brings the station's events to the GUI thread, and the item dialog, and it
// carries the operator's commands. Nothing here waits for a job: questions and dialogs are
// opened and answered through their signals.
#pragma once

#include "xmodem/XModem.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

#include <memory>

class CPopDlgDownloadSelect;
class CSinkBridge;
class CStation;
class CTFTPClient2Dlg;
class QMessageBox;

class CKelvaneV2View : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit CKelvaneV2View(XModemTiming timing = {}, QWidget* parent = nullptr);
    ~CKelvaneV2View() override;

    // Console start-up, when the window is first shown: the station listens to the bridge,
    // starts its TFTP server, settles the serial port's name and loads the plan.
    void InitialUpdate();

    // Enabling rules of the commands.
    bool CanStart() const;
    bool CanStop() const;
    bool CanClosePort() const;
    // The exit question while a job runs (empty when the window may close at once).
    QString ExitQuestion() const;

    CStation& Station() { return *station_; }
    CSinkBridge& Bridge() { return *bridge_; }
    CPopDlgDownloadSelect& ItemDialog() { return *itemDialog_; }

public slots:
    void OnStartDownload();
    void OnStopDownload();
    void OnClosePort();
    void OnStartLoader();
    void OnUpdateProgram();
    // Appends text at the end of the console; cleared: the console is emptied first.
    void AppendLog(const QString& text, bool cleared);
    void ShowMessageBox(const QString& text);

signals:
    // Something an enabling rule reads may have changed.
    void commandStateChanged();

private:
    CSinkBridge* bridge_;
    std::unique_ptr<CStation> station_;
    CPopDlgDownloadSelect* itemDialog_;
    QPointer<QMessageBox> stopQuestion_;
    bool started_ = false;
    bool checkingMacs_ = false; // the records are being read before a start
};

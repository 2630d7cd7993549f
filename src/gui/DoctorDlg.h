// 检查设置: the station's check-up in the window, the same checks as kelvane-cli doctor. The
// checks run on a pool thread (they open the serial port, bind the TFTP port and read the
// MAC register in a child process); the dialog shows "正在检查..." meanwhile and fills its
// list when they are done, so the window never waits for them.
#pragma once

#include "doctor/StationCheck.h"

#include <QDialog>
#include <QFutureWatcher>

#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

class CDoctorDlg : public QDialog {
    Q_OBJECT

public:
    // held: the port and TFTP server the window holds itself. The checks start at once.
    explicit CDoctorDlg(const CStationCheck::Held& held, QWidget* parent = nullptr);
    ~CDoctorDlg() override;

    // True once the list shows the outcome of the last run.
    bool Done() const { return done_; }
    QTreeWidget& List() { return *list_; }
    QLabel& Summary() { return *summary_; }

signals:
    // The list has been filled.
    void checked();

private:
    void Start();
    void Show(const std::vector<StationCheckResult>& results);

    CStationCheck::Held held_;
    QFutureWatcher<std::vector<StationCheckResult>> watcher_;
    QLabel* summary_;
    QTreeWidget* list_;
    QPushButton* again_;
    bool done_ = false;
};

// The records view: the station's records of the recent jobs (this month's and last month's),
// newest first, one row per job; a MAC address typed in searches every month instead. The
// records are read off the GUI thread; the dialog is opened, never run.
#pragma once

#include "records/JobRecord.h"

#include <QDialog>
#include <QFutureWatcher>

#include <vector>

class QLabel;
class QLineEdit;
class QTableWidget;

class CRecordsDlg : public QDialog {
    Q_OBJECT

public:
    explicit CRecordsDlg(QWidget* parent = nullptr);

    // Reads the records again with the current search.
    void Reload();
    QTableWidget& Table() { return *table_; }
    QLineEdit& MacField() { return *mac_; }
    // The summary line under the table.
    QString Summary() const;

signals:
    // The rows read last are shown.
    void loaded();

private:
    void Show(const std::vector<CJobRecord>& rows);

    QLineEdit* mac_;
    QTableWidget* table_;
    QLabel* summary_;
    QFutureWatcher<std::vector<CJobRecord>>* watcher_;
    bool reloadPending_ = false;
};

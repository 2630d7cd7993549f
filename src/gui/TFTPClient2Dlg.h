// The program-update dialog: pushes a program file to a running RTU by TFTP. The transfer
// runs on its own thread (CUpdateTransfer); a 200 ms timer moves the progress bar and shows
// the outcome when the transfer has ended, so the window never waits for it. Closing the
// dialog cancels a transfer under way.
#pragma once

#include <QDialog>
#include <QString>

class CUpdateTransfer;
class QFileDialog;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

class CTFTPClient2Dlg : public QDialog {
    Q_OBJECT

public:
    CTFTPClient2Dlg(CUpdateTransfer& transfer, QWidget* parent = nullptr);
    ~CTFTPClient2Dlg() override;

    // The chosen path as the file field shows it: the program folder followed by a
    // separator is taken out wherever it occurs ("bin\sam_rtu.bin" for a file under bin/).
    static QString FileText(const QString& chosen, const QString& programDir);

    void done(int result) override;

private:
    void Browse();
    void Update();
    void Tick();

    CUpdateTransfer& transfer_;
    QLineEdit* address_;
    QLineEdit* file_;
    QPushButton* browse_;
    QPushButton* update_;
    QPushButton* exit_;
    QProgressBar* progress_;
    QTimer* timer_;
    bool watching_ = false; // a transfer started here has not shown its outcome yet
};

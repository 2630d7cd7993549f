// The main window: the frame around the operator console, with the menu, a toolbar for the
// three most used commands, and a status bar whose first pane holds the progress pane. Each
// command is one action, made once (caption, shortcut, status-bar prompt and command number
// as its data) and shared by the menu and the toolbar; the enabling rules are evaluated
// again whenever the station reports a busy change or a job's end, and after each command.
#pragma once

#include "xmodem/XModem.h"

#include <QMainWindow>
#include <QPointer>

#include <map>

class CKelvaneV2View;
class CProgressBar;
class QAction;
class QLabel;
class QMessageBox;
class QToolBar;

class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    // timing: the board dialogue's pacing (tests shorten it).
    explicit CMainFrame(XModemTiming timing = {}, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // The action of a command number (57665, 32773, ...), or nullptr.
    QAction* Action(int command) const;
    CKelvaneV2View& View() { return *view_; }
    CProgressBar& ProgressPane() { return *progress_; }
    QToolBar& ToolBar() { return *toolBar_; }
    // The status bar's panes: 0 the message pane, 1 to 3 the lock indicators.
    QLabel* Pane(int index) const;

public slots:
    // Evaluates every enabling rule again.
    void UpdateCommands();
    void OnAbout();
    // 检查设置: opens the check-up dialog; the checks run off the GUI thread.
    void OnCheckSetup();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* MakeAction(int command, const QString& caption, const QKeySequence& shortcut,
                        const QString& prompt);
    void CreateStatusBar();
    void UpdateLockPanes();

    CKelvaneV2View* view_;
    QToolBar* toolBar_ = nullptr;
    CProgressBar* progress_;
    std::map<int, QAction*> actions_;
    int paneTimer_ = 0;
    bool exitConfirmed_ = false;
    QPointer<QMessageBox> exitQuestion_;
};

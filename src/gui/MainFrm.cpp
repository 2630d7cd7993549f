/*
 * Builds the main window around the console view: menus, a toolbar, a status bar with a message
 * pane and three lock-key panes, and a progress pane made by a one-shot timer. MakeAction records
 * each command action under its number in actions_. UpdateCommands looks the actions up there and
 * sets their enabled states from the view's rules each time the view emits commandStateChanged.
 * Operator commands go to the view's slots. The options, records, check-up and about dialogs
 * delete themselves on close. Closing asks the view for an exit question, and when there is one,
 * the answer comes through a signal and triggers a second close.
 */
#include "MainFrm.h"

#include "AboutDlg.h"
#include "DoctorDlg.h"
#include "KelvaneV2View.h"
#include "LockIndicators.h"
#include "MyOptions.h"
#include "RecordsDlg.h"
#include "ProgressBar.h"
#include "SinkBridge.h"
#include "StationBox.h"
#include "ToolbarPictures.h"
#include "hmsg/StringTable.h"
#include "hmsg/Trace.h"
#include "config/Config.h"
#include "station/Station.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>

namespace {

QString StationString(unsigned id)
{
    return QString::fromStdString(LoadStationString(id).value_or(""));
}

} // namespace

CMainFrame::CMainFrame(XModemTiming timing, QWidget* parent)
    : QMainWindow(parent), view_(new CKelvaneV2View(timing, this)), progress_(new CProgressBar(this))
{
    setObjectName(QStringLiteral("MainFrame"));
    setWindowTitle(AppTitle());
    setAccessibleName(AppTitle());
    setWindowIcon(ApplicationIcon());
    setCentralWidget(view_);

    // Menu 128.
    QMenu* file = menuBar()->addMenu(QStringLiteral("文件(&F)"));
    QAction* exit = MakeAction(57665, QStringLiteral("退出(&X)"), {}, {});
    connect(exit, &QAction::triggered, this, &QWidget::close);
    file->addAction(exit);

    QMenu* edit = menuBar()->addMenu(QStringLiteral("编辑(&E)"));
    QAction* copy = MakeAction(57634, QStringLiteral("复制(&C)"), QKeySequence(Qt::CTRL | Qt::Key_C), {});
    // Copy starts disabled and follows copyAvailable, so it is enabled only while console text is
    // selected.
    copy->setEnabled(false);
    connect(copy, &QAction::triggered, view_, &QPlainTextEdit::copy);
    connect(view_, &QPlainTextEdit::copyAvailable, copy, &QAction::setEnabled);
    edit->addAction(copy);
    QAction* clearLog = MakeAction(32771, QStringLiteral("清除"), {}, {});
    clearLog->setEnabled(false); // no handler
    edit->addAction(clearLog);

    QMenu* viewMenu = menuBar()->addMenu(QStringLiteral("查看(&V)"));
    QAction* showToolBar = MakeAction(59392, QStringLiteral("工具栏(&T)"), {}, {});
    QAction* showStatusBar = MakeAction(59393, QStringLiteral("状态栏(&S)"), {}, {});
    viewMenu->addAction(showToolBar);
    viewMenu->addAction(showStatusBar);

    QMenu* operation = menuBar()->addMenu(QStringLiteral("操作(&O)"));
    // Each prompt comes from the string table under the command's own number; an absent entry
    // gives an empty prompt, and MakeAction then sets no tip.
    QAction* loader = MakeAction(32776, QStringLiteral("开始下载Loader"), {}, StationString(32776));
    QAction* start = MakeAction(32773, QStringLiteral("开始下载(&D)"), {}, StationString(32773));
    QAction* stop = MakeAction(32774, QStringLiteral("停止下载(&S)"), {}, StationString(32774));
    QAction* update = MakeAction(32777, QStringLiteral("更新程序(&U)"), {}, StationString(32777));
    QAction* closePort = MakeAction(32775, QStringLiteral("关闭串口(&C)"), {}, StationString(32775));
    connect(loader, &QAction::triggered, view_, &CKelvaneV2View::OnStartLoader);
    connect(start, &QAction::triggered, view_, &CKelvaneV2View::OnStartDownload);
    connect(stop, &QAction::triggered, view_, &CKelvaneV2View::OnStopDownload);
    connect(update, &QAction::triggered, view_, &CKelvaneV2View::OnUpdateProgram);
    connect(closePort, &QAction::triggered, view_, &CKelvaneV2View::OnClosePort);
    for (QAction* action : {loader, start, stop, update, closePort})
        operation->addAction(action);

    QMenu* tools = menuBar()->addMenu(QStringLiteral("工具(&T)"));
    QAction* options = MakeAction(32772, QStringLiteral("选项(&O)"), {}, StationString(32772));
    // The options sheet, built anew for each opening; on OK the serial port is closed (after
    // the job when one runs), so that the next run opens the port now configured.
    connect(options, &QAction::triggered, this, [this] {
        auto* sheet = new CMyOptions(this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // The connection belongs to this sheet, so each accepted sheet closes the port once;
        // UpdateCommands follows because the close may change what the enabling rules return.
        connect(sheet, &QDialog::accepted, this, [this] {
            view_->Station().ClosePort();
            UpdateCommands();
        });
        sheet->open();
    });
    tools->addAction(options);
    // The records of the recent jobs, and which board got a MAC address.
    QAction* records = MakeAction(32790, QStringLiteral("记录(&R)..."), {}, QStringLiteral("查看每次作业的记录"));
    connect(records, &QAction::triggered, this, [this] {
        auto* dialog = new CRecordsDlg(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show(); // beside the console, which goes on
    });
    tools->addAction(records);

    QMenu* help = menuBar()->addMenu(QStringLiteral("帮助(&H)"));
    // The station's check-up: the checks run beside the window, the dialog fills when done.
    QAction* doctor = MakeAction(32791, QStringLiteral("检查设置(&D)..."), {},
                                 QStringLiteral("检查站点目录、方案、串口、TFTP 端口、PC 地址和 db.mdb"));
    connect(doctor, &QAction::triggered, this, &CMainFrame::OnCheckSetup);
    help->addAction(doctor);
    QAction* about = MakeAction(57664, QStringLiteral("关于 Tolvane V3.0(&A)..."), {}, {});
    connect(about, &QAction::triggered, this, &CMainFrame::OnAbout);
    help->addAction(about);

    // Toolbar 128: start, stop, a separator, close serial port.
    toolBar_ = addToolBar(QStringLiteral("工具栏"));
    toolBar_->setObjectName(QStringLiteral("toolbar"));
    toolBar_->setAccessibleName(QStringLiteral("工具栏"));
    toolBar_->setIconSize(QSize(16, 15));
    toolBar_->setMovable(true);
    toolBar_->setFloatable(true);
    toolBar_->setAllowedAreas(Qt::AllToolBarAreas);
    toolBar_->addAction(start);
    toolBar_->addAction(stop);
    toolBar_->addSeparator();
    toolBar_->addAction(closePort);
    // Buttons are named from the command number, for example button32773 for start, and take the
    // status tip as accessible name. widgetForAction gives null for an action not on the toolbar,
    // hence the check.
    for (QAction* action : {start, stop, closePort}) {
        if (QWidget* button = toolBar_->widgetForAction(action)) {
            button->setObjectName(QStringLiteral("button%1").arg(action->data().toInt()));
            button->setAccessibleName(action->statusTip());
        }
    }

    CreateStatusBar();
    // An application-wide filter sees key releases in every widget, which the lock panes need in
    // order to follow the keys.
    qApp->installEventFilter(this);

    showToolBar->setCheckable(true);
    showToolBar->setChecked(true);
    connect(showToolBar, &QAction::toggled, toolBar_, &QWidget::setVisible);
    // The menu check follows the toolbar when something other than this action hides or shows it.
    connect(toolBar_, &QToolBar::visibilityChanged, showToolBar, &QAction::setChecked);
    showStatusBar->setCheckable(true);
    showStatusBar->setChecked(true);
    connect(showStatusBar, &QAction::toggled, statusBar(), &QWidget::setVisible);

    connect(view_, &CKelvaneV2View::commandStateChanged, this, &CMainFrame::UpdateCommands);
    // The sink's pane text and bar position.
    connect(&view_->Bridge(), &CSinkBridge::statusText, this, [this](const QString& text) {
        progress_->SetText(text);
        progress_->update();
    });
    connect(&view_->Bridge(), &CSinkBridge::progress, this, [this](int percent) { progress_->SetPos(percent); });

    // Timer 1: 100 ms after creation the progress pane is created in pane 0.
    paneTimer_ = startTimer(100);
    UpdateCommands();
    resize(760, 520);
}

CMainFrame::~CMainFrame() = default;

// Only the three toolbar commands get an icon. Making a number twice replaces its earlier entry in
// actions_.
QAction* CMainFrame::MakeAction(int command, const QString& caption, const QKeySequence& shortcut,
                                const QString& prompt)
{
    auto* action = new QAction(caption, this);
    action->setObjectName(QStringLiteral("cmd%1").arg(command));
    action->setData(command);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    if (!prompt.isEmpty()) {
        action->setStatusTip(prompt);
        action->setToolTip(prompt);
    }
    if (command == 32773 || command == 32774 || command == 32775)
        action->setIcon(ToolbarPicture(command));
    actions_[command] = action;
    return action;
}

// Gives null for a number never passed to MakeAction, so UpdateCommands relies on each number it
// uses having been made in the constructor.
QAction* CMainFrame::Action(int command) const
{
    const auto it = actions_.find(command);
    return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::CreateStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("statusbar"));
    bar->setAccessibleName(QStringLiteral("状态栏"));
    // Pane 0 stretches, has an Ignored horizontal policy and a minimum width of 1, so a long
    // message never widens the window.
    auto* message = new QLabel(StationString(57345), bar);
    message->setObjectName(QStringLiteral("pane0"));
    message->setAccessibleName(QStringLiteral("消息"));
    message->setMargin(0);
    message->setIndent(0);
    message->setMinimumWidth(1);
    message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bar->addWidget(message, 1);
    // Panes 1 to 3 take string numbers 59137 to 59139, in the order Caps, Num, Scroll that
    // UpdateLockPanes uses. Each is sized to its full text plus 8 pixels, so emptying it later
    // keeps its width.
    for (int i = 1; i <= 3; ++i) {
        const QString text = StationString(59136u + static_cast<unsigned>(i));
        auto* pane = new QLabel(text, bar);
        pane->setObjectName(QStringLiteral("pane%1").arg(i));
        pane->setAccessibleName(text);
        pane->setAlignment(Qt::AlignCenter);
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(text) + 8);
        bar->addPermanentWidget(pane);
    }
    UpdateLockPanes();
    // A command's prompt shows over the pane, the bar coming back afterwards.
    connect(bar, &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (!progress_->HasWindow())
            return;
        progress_->setVisible(text.isEmpty());
        if (text.isEmpty())
            progress_->Resize();
    });
}

QLabel* CMainFrame::Pane(int index) const
{
    return statusBar()->findChild<QLabel*>(QStringLiteral("pane%1").arg(index), Qt::FindDirectChildrenOnly);
}

void CMainFrame::UpdateLockPanes()
{
    // A lock that is on shows its text, one that is off an empty pane; where the platform
    // does not tell, the text stands greyed.
    const LockKey keys[] = {LockKey::Caps, LockKey::Num, LockKey::Scroll};
    for (int i = 1; i <= 3; ++i) {
        QLabel* pane = Pane(i);
        if (pane == nullptr)
            continue;
        const std::optional<bool> on = LockState(keys[i - 1]);
        const QString text = StationString(59136u + static_cast<unsigned>(i));
        // Caps on gives an enabled pane with its text; Caps off gives a disabled, empty pane; an
        // unknown state gives a disabled pane with its text.
        pane->setEnabled(on.value_or(false));
        pane->setText(on.has_value() && !*on ? QString() : text);
    }
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    // The lock states change with a key, or while the window was in the background.
    const QEvent::Type type = event->type();
    // The filter sees every object's events, so key releases count from anywhere but activation
    // only for the frame itself.
    if (type == QEvent::KeyRelease || (watched == this && type == QEvent::WindowActivate))
        UpdateLockPanes();
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::timerEvent(QTimerEvent* event)
{
    // The timer fires once: the first tick kills it and clears its id, so a later timer event
    // cannot match it.
    if (event->timerId() == paneTimer_) {
        killTimer(paneTimer_);
        paneTimer_ = 0;
        // A failure is only traced; until the pane exists, the messageChanged handler leaves it
        // alone.
        if (!progress_->Create(statusBar(), QString(), 100, 100, false, 0))
            Trace("Failed to create progress pane\n");
        return;
    }
    QMainWindow::timerEvent(event);
}

void CMainFrame::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // This runs on every show; InitialUpdate's own guard keeps the start-up to the first.
    view_->InitialUpdate();
}

void CMainFrame::UpdateCommands()
{
    const bool canStart = view_->CanStart();
    // Start and loader share the CanStart rule; stop and close port each have their own.
    Action(32773)->setEnabled(canStart);
    Action(32776)->setEnabled(canStart);
    Action(32774)->setEnabled(view_->CanStop());
    Action(32775)->setEnabled(view_->CanClosePort());
}

void CMainFrame::OnCheckSetup()
{
    CStation& station = view_->Station();
    // Held describes what the window holds itself: the configured port name, whether the port is
    // open, and the bound TFTP port, or 0 when the server is not running.
    CStationCheck::Held held;
    held.portName = SerialPortName.Get();
    held.portOpen = station.Serial().IsOpen() == 1;
    held.tftpPort = station.Tftp().IsRunning() == 1 ? station.Tftp().BoundPort() : 0;
    auto* dialog = new CDoctorDlg(held, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show(); // beside the console, which goes on
}

void CMainFrame::OnAbout()
{
    auto* about = new CAboutDlg(this);
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // exitConfirmed_ is set only after a Yes, so the close() that follows skips the question and
    // is accepted.
    const QString question = exitConfirmed_ ? QString() : view_->ExitQuestion();
    if (question.isEmpty()) {
        event->accept();
        return;
    }
    // Asked without waiting: the job goes on while the question is open.
    event->ignore();
    // A close attempt while the question is still open is refused without a second box.
    if (exitQuestion_ != nullptr)
        return;
    exitQuestion_ = OpenStationBox(this, question, true);
    connect(exitQuestion_, &QMessageBox::finished, this, [this](int answer) {
        // A No leaves the window open and the job running, and the next close asks again.
        if (answer != QMessageBox::Yes)
            return;
        exitConfirmed_ = true;
        close();
    });
}

/*
 * Builds the update dialog and drives a CUpdateTransfer that it refers to but does not own. Update
 * copies both fields into the transfer, then starts the transfer and the timer. On each timeout
 * Tick reads the progress and, once the transfer stops running, re-enables the button and shows
 * the transfer's message once. Closing through done, or destroying the dialog, cancels a transfer
 * that is still being watched.
 */
#include "TFTPClient2Dlg.h"

#include "StationBox.h"
#include "config/Config.h"
#include "tftp/UpdateTransfer.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

// Auto-default is switched off on every button, so Enter reaches only the button later made the
// default, not whichever button has focus.
QPushButton* Button(const QString& caption, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromUtf8(name));
    button->setAccessibleName(caption);
    button->setAutoDefault(false);
    return button;
}

} // namespace

CTFTPClient2Dlg::CTFTPClient2Dlg(CUpdateTransfer& transfer, QWidget* parent)
    : QDialog(parent), transfer_(transfer)
{
    setObjectName(QStringLiteral("TFTPClient2Dlg"));
    setWindowTitle(QStringLiteral("更新RTU程序"));
    setAccessibleName(QStringLiteral("更新RTU程序"));
    setModal(true);

    auto* addressLabel = new QLabel(QStringLiteral("RTU_IP："), this);
    // This text is set before the textChanged connection below exists, so it never reaches the
    // transfer through that handler; Update sets the target again for that reason.
    address_ = new QLineEdit(QString::fromUtf8(CUpdateTransfer::kDefaultTarget), this);
    address_->setObjectName(QStringLiteral("address"));
    address_->setAccessibleName(QStringLiteral("RTU_IP"));
    address_->setMaxLength(static_cast<int>(CUpdateTransfer::kMaxTarget));
    addressLabel->setBuddy(address_);
    auto* fileLabel = new QLabel(QStringLiteral("文件名："), this);
    file_ = new QLineEdit(QString::fromUtf8(CUpdateTransfer::kDefaultFile), this);
    file_->setObjectName(QStringLiteral("file"));
    file_->setAccessibleName(QStringLiteral("文件名"));
    file_->setMaxLength(static_cast<int>(CUpdateTransfer::kMaxFileText));
    fileLabel->setBuddy(file_);
    browse_ = Button(QStringLiteral("..."), "browse", this);
    browse_->setAccessibleName(QStringLiteral("浏览"));
    update_ = Button(QStringLiteral("更新"), "update", this);
    update_->setDefault(true);
    exit_ = Button(QStringLiteral("退出"), "exit", this);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setAccessibleName(QStringLiteral("进度"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    timer_ = new QTimer(this);
    timer_->setInterval(200);

    auto* grid = new QGridLayout(this);
    grid->addWidget(addressLabel, 0, 0);
    grid->addWidget(address_, 0, 1);
    grid->addWidget(update_, 0, 2);
    grid->addWidget(fileLabel, 1, 0);
    grid->addWidget(file_, 1, 1);
    auto* fileButtons = new QHBoxLayout;
    fileButtons->addWidget(browse_);
    fileButtons->addWidget(exit_);
    grid->addLayout(fileButtons, 1, 2);
    // The progress bar spans all three columns of the third row, and column 1 takes any extra
    // width, so both text fields grow with the window.
    grid->addWidget(progress_, 2, 0, 1, 3);
    grid->setColumnStretch(1, 1);
    setMinimumWidth(420);

    // Every change of the address goes to the transfer's target at once.
    connect(address_, &QLineEdit::textChanged, this,
            [this](const QString& text) { transfer_.Target().Set(text.toStdString()); });
    connect(browse_, &QPushButton::clicked, this, &CTFTPClient2Dlg::Browse);
    connect(update_, &QPushButton::clicked, this, &CTFTPClient2Dlg::Update);
    connect(exit_, &QPushButton::clicked, this, &QDialog::reject);
    connect(timer_, &QTimer::timeout, this, &CTFTPClient2Dlg::Tick);
}

// done clears watching_ when it cancels, so a dialog closed before it is destroyed does not cancel
// a second time here.
CTFTPClient2Dlg::~CTFTPClient2Dlg()
{
    // A transfer never outlives the dialog that started it.
    if (watching_)
        transfer_.Cancel();
}

// With the program folder /opt/kv, "/opt/kv/bin/sam_rtu.bin" becomes "bin\sam_rtu.bin".
// "/opt/kvx/a.bin" does not match the prefix, because the prefix includes the separator, so it
// keeps its leading slash and its forward slashes.
QString CTFTPClient2Dlg::FileText(const QString& chosen, const QString& programDir)
{
    QString text = chosen;
    // Only a leading program folder is taken off: the same text later in an outside path
    // (/srv/opt/kv/...) belongs to that path.
    const QString prefix = programDir + QLatin1Char('/');
    if (text.startsWith(prefix))
        text.remove(0, prefix.size());
    // A file below the program folder is stored as the station stores its relative paths.
    if (!text.startsWith(QLatin1Char('/')))
        text.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return text;
}

// The file dialog opens without blocking and deletes itself when closed. The folder is captured by
// value, so the chosen path is shortened against the folder as it was when browsing began.
void CTFTPClient2Dlg::Browse()
{
    const QString programDir = QString::fromStdString(ProgramDir());
    auto* dialog = new QFileDialog(this, QString(), programDir + QStringLiteral("/bin"),
                                   QStringLiteral("All(*.*) (*)"));
    dialog->setObjectName(QStringLiteral("browseDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->selectFile(QStringLiteral("sam_rtu.bin"));
    connect(dialog, &QFileDialog::fileSelected, this, [this, programDir](const QString& chosen) {
        file_->setText(FileText(chosen, programDir));
    });
    dialog->open();
}

void CTFTPClient2Dlg::Update()
{
    // A transfer that is still running is left alone, so pressing the button again cannot start a
    // second one.
    if (transfer_.IsRunning() == 1)
        return;
    transfer_.FileText().Set(file_->text().toStdString());
    transfer_.Target().Set(address_->text().toStdString());
    timer_->start();
    // The timer runs even when Start does not return 1; Tick then only refreshes the progress,
    // because watching_ stays false.
    if (transfer_.Start() == 1) {
        watching_ = true;
        update_->setEnabled(false);
    }
}

void CTFTPClient2Dlg::Tick()
{
    progress_->setValue(transfer_.Progress());
    if (!watching_ || transfer_.IsRunning() == 1)
        return;
    // watching_ is cleared before any message box opens, so the outcome is shown only once. An
    // empty message shows nothing, and the box's last argument is true whenever Result() is not 1.
    watching_ = false;
    update_->setEnabled(true);
    const std::string message = transfer_.Message();
    if (!message.empty())
        OpenStationBox(this, QString::fromStdString(message), false, transfer_.Result() != 1);
}

// Exit, Escape and the window's close button all end in done, so this is where a watched transfer
// is cancelled and the timer stopped.
void CTFTPClient2Dlg::done(int result)
{
    if (watching_) {
        // Closed during a transfer: it is cancelled, and nothing of it is shown any more.
        watching_ = false;
        transfer_.Cancel();
    }
    timer_->stop();
    QDialog::done(result);
}

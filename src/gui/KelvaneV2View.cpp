/*
 * Connects the console to the station. The bridge's signals bring log text, message boxes and busy
 * or job-ended changes into the view's slots. Each command slot checks the station's enabling
 * rules, calls the station, then emits commandStateChanged so the frame refreshes its actions. A
 * download starts in three asynchronous steps: PrepareDownload, the item dialog's accepted signal,
 * then StartUnlessReusedMacs. While these run, checkingMacs_ blocks another start and a port
 * close.
 */
#include "KelvaneV2View.h"

#include "PopDlgDownloadSelect.h"
#include "ReusedMacQuestion.h"
#include "SinkBridge.h"
#include "StationBox.h"
#include "TFTPClient2Dlg.h"
#include "station/Station.h"

#include <QFontDatabase>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextCursor>

CKelvaneV2View::CKelvaneV2View(XModemTiming timing, QWidget* parent)
    : QPlainTextEdit(parent), bridge_(new CSinkBridge(this)),
      station_(std::make_unique<CStation>(timing)), itemDialog_(new CPopDlgDownloadSelect(this))
{
    setObjectName(QStringLiteral("console"));
    setAccessibleName(QStringLiteral("控制台"));
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    connect(bridge_, &CSinkBridge::logAppended, this, &CKelvaneV2View::AppendLog);
    connect(bridge_, &CSinkBridge::messageBoxRequest, this, &CKelvaneV2View::ShowMessageBox);
    connect(bridge_, &CSinkBridge::busyChanged, this, &CKelvaneV2View::commandStateChanged);
    connect(bridge_, &CSinkBridge::jobEnded, this, &CKelvaneV2View::commandStateChanged);
}

CKelvaneV2View::~CKelvaneV2View()
{
    // The bridge gets no more calls; then the engine stops first of all (the station's own
    // order), before the bridge and the dialogs go.
    station_->Sink().Listen(nullptr);
    station_.reset();
}

void CKelvaneV2View::InitialUpdate()
{
    // The frame calls this on every show, and the flag keeps the start-up to the first.
    if (started_)
        return;
    started_ = true;
    // Listening first, so that a refusal of the start-up reaches the operator.
    station_->Sink().Listen(bridge_);
    station_->StartUp();
    emit commandStateChanged();
}

bool CKelvaneV2View::CanStart() const
{
    return station_->CanStart() && !checkingMacs_;
}

bool CKelvaneV2View::CanStop() const
{
    return station_->CanStop();
}

bool CKelvaneV2View::CanClosePort() const
{
    return station_->CanClosePort() && !checkingMacs_;
}

QString CKelvaneV2View::ExitQuestion() const
{
    std::string question;
    // The lambda records the question and answers false, so nothing is asked here. A result of 1
    // gives an empty string, meaning the window may close at once. Any other result gives the
    // recorded text.
    if (station_->ConfirmExit([&](const std::string& text) {
            question = text;
            return false;
        }) == 1)
        return {};
    return QString::fromStdString(question);
}

void CKelvaneV2View::AppendLog(const QString& text, bool cleared)
{
    if (cleared)
        clear();
    // Line ends come as "\r\n"; the view's lines end with "\n".
    QString lines = text;
    lines.remove(QLatin1Char('\r'));
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(lines);
    QScrollBar* bar = verticalScrollBar();
    // Jumping to the maximum after each append keeps the newest line in view, even if the operator
    // had scrolled up.
    bar->setValue(bar->maximum());
}

void CKelvaneV2View::ShowMessageBox(const QString& text)
{
    OpenStationBox(this, text, false);
}

void CKelvaneV2View::OnStartDownload()
{
    // A visible item dialog or a running MAC check means a start is already under way, so a second
    // trigger is dropped.
    if (!station_->CanStart() || itemDialog_->isVisible() || checkingMacs_)
        return;
    const int prepared = station_->PrepareDownload();
    emit commandStateChanged(); // the serial port was opened (or not)
    if (prepared != 1)
        return; // the message box says why
    // The dialog is reused for each start, so older accepted connections are removed first.
    // Without this, one acceptance would run every earlier lambda and start more than once.
    disconnect(itemDialog_, &QDialog::accepted, nullptr, nullptr);
    connect(itemDialog_, &QDialog::accepted, this, [this] {
        const DownloadItems items = itemDialog_->Items();
        checkingMacs_ = true;
        emit commandStateChanged();
        StartUnlessReusedMacs(
            this, *station_, items,
            [this, items] {
                station_->StartDownload(items);
                emit commandStateChanged();
            },
            [this] {
                // Only this callback clears checkingMacs_, so CanStart and CanClosePort stay false
                // until StartUnlessReusedMacs calls it.
                checkingMacs_ = false;
                emit commandStateChanged();
            });
    });
    itemDialog_->open();
}

void CKelvaneV2View::OnStopDownload()
{
    if (!station_->CanStop() || stopQuestion_ != nullptr)
        return;
    // The QPointer turns null once the box is destroyed; until then further stop triggers are
    // ignored.
    stopQuestion_ = OpenStationBox(this, QStringLiteral("确认停止下载吗？"), true);
    connect(stopQuestion_, &QMessageBox::finished, this, [this](int answer) {
        if (answer != QMessageBox::Yes || !station_->CanStop())
            return; // no, or the job has ended meanwhile
        station_->StopDownload(); // within about 500 ms; the job-ended event follows
        emit commandStateChanged();
    });
}

void CKelvaneV2View::OnClosePort()
{
    if (checkingMacs_)
        return; // the download about to start needs the port
    station_->ClosePort();
    emit commandStateChanged();
}

void CKelvaneV2View::OnStartLoader()
{
    if (!station_->CanStart())
        return;
    station_->StartLoader();
    emit commandStateChanged();
}

void CKelvaneV2View::OnUpdateProgram()
{
    // The dialog deletes itself on close, so each trigger builds a new one over the station's
    // Update object; open() does not block.
    auto* dialog = new CTFTPClient2Dlg(station_->Update(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

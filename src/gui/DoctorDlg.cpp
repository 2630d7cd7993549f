/*
 * Runs the station check-up off the GUI thread and shows its outcome. The constructor builds the
 * summary, the three-column list and the buttons, then calls Start. Start hands a copy of the held
 * state to a pool thread, and the watcher's finished signal brings the results to Show on the GUI
 * thread. Show refills the list, counts the failures for the summary, enables the re-check button
 * again, sets done_ and emits checked.
 */
#include "DoctorDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

CDoctorDlg::CDoctorDlg(const CStationCheck::Held& held, QWidget* parent)
    : QDialog(parent), held_(held), summary_(new QLabel(this)), list_(new QTreeWidget(this)),
      again_(new QPushButton(QStringLiteral("重新检查(&R)"), this))
{
    setObjectName(QStringLiteral("DoctorDlg"));
    setWindowTitle(QStringLiteral("检查设置"));
    setAccessibleName(windowTitle());

    summary_->setObjectName(QStringLiteral("summary"));
    summary_->setAccessibleName(QStringLiteral("检查结果"));
    summary_->setWordWrap(true);

    list_->setObjectName(QStringLiteral("checks"));
    list_->setAccessibleName(QStringLiteral("检查项"));
    list_->setColumnCount(3);
    list_->setHeaderLabels({QStringLiteral("检查项"), QStringLiteral("结果"), QStringLiteral("说明")});
    list_->setRootIsDecorated(false);
    list_->setWordWrap(true);
    list_->setAlternatingRowColors(true);
    list_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list_->header()->setStretchLastSection(true);

    again_->setObjectName(QStringLiteral("again"));
    again_->setAccessibleName(QStringLiteral("重新检查"));
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("close"));
    close->setAccessibleName(QStringLiteral("关闭"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(again_, &QPushButton::clicked, this, &CDoctorDlg::Start);
    // The watcher lives in this dialog's thread, so this lambda runs on the GUI thread, and
    // result() is ready once finished has fired.
    connect(&watcher_, &QFutureWatcherBase::finished, this, [this] { Show(watcher_.result()); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(again_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary_);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    resize(760, 420);

    Start();
}

// A run still under way finishes on its pool thread; its outcome is dropped with the watcher.
CDoctorDlg::~CDoctorDlg() = default;

void CDoctorDlg::Start()
{
    // A click during a run is dropped, so only one run feeds the watcher at a time; the button
    // also stays disabled until Show.
    if (watcher_.isRunning())
        return;
    done_ = false;
    again_->setEnabled(false);
    summary_->setText(QStringLiteral("正在检查..."));
    // The lambda captures a local copy and not this, so the pool thread never reads the dialog's
    // members.
    const CStationCheck::Held held = held_;
    watcher_.setFuture(QtConcurrent::run([held] { return CStationCheck::Run(held); }));
}

void CDoctorDlg::Show(const std::vector<StationCheckResult>& results)
{
    // Clearing first makes a re-check replace the rows; for example, three results with one not ok
    // give three rows and a summary that counts 1.
    list_->clear();
    int failed = 0;
    for (const StationCheckResult& result : results) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, QString::fromStdString(result.name));
        item->setText(1, result.ok ? QStringLiteral("ok") : QStringLiteral("需处理"));
        item->setText(2, QString::fromStdString(result.text));
        item->setToolTip(2, item->text(2));
        if (!result.ok) {
            ++failed;
            item->setForeground(1, QBrush(Qt::red));
        }
    }
    summary_->setText(failed == 0 ? QStringLiteral("全部检查通过，可以开始下载。")
                                  : QStringLiteral("有 %1 项需要处理，请按说明改正后点 重新检查。").arg(failed));
    again_->setEnabled(true);
    done_ = true;
    emit checked();
}

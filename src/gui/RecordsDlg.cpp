/*
 * Lists the station's job records in a table. A MAC address typed into the search field filters by
 * that address; an empty field shows records since the first of last month. Reload builds the
 * filter on the GUI thread and reads the records in a pool task through a watcher. When the task
 * finishes, Show fills the table in reverse of the order read and emits loaded. A Reload asked for
 * while a read runs is remembered in reloadPending_ and started once that read's rows are shown,
 * so at most one read is under way.
 */
#include "RecordsDlg.h"

#include "config/MacText.h"
#include "records/RecordBook.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// Start of last month, as the records write times ("YYYY-MM-01").
std::string SinceLastMonth()
{
    // Relies on Now starting with a four-digit year, one separator and a two-digit month, read at
    // offsets 0 and 5.
    const std::string now = CRecordBook::Now();
    int year = std::stoi(now.substr(0, 4));
    int month = std::stoi(now.substr(5, 2)) - 1;
    // Month 1 goes back to month 12 of the year before; any other month just drops by one, e.g.
    // month 7 gives month 6 of the same year.
    if (month == 0) {
        month = 12;
        --year;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-01", year, month);
    return text;
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// mac_, table_, summary_ and watcher_ are all children of the dialog, so Qt deletes them with it.
CRecordsDlg::CRecordsDlg(QWidget* parent)
    : QDialog(parent), mac_(new QLineEdit(this)), table_(new QTableWidget(this)), summary_(new QLabel(this)),
      watcher_(new QFutureWatcher<std::vector<CJobRecord>>(this))
{
    setObjectName(QStringLiteral("RecordsDlg"));
    setWindowTitle(QStringLiteral("记录"));
    setAccessibleName(windowTitle());

    auto* macLabel = new QLabel(QStringLiteral("查找 MAC 地址:"), this);
    mac_->setObjectName(QStringLiteral("mac"));
    mac_->setAccessibleName(QStringLiteral("查找 MAC 地址"));
    mac_->setPlaceholderText(QStringLiteral("02:4B:56:00:00:01，留空显示近两个月"));
    mac_->setClearButtonEnabled(true);
    macLabel->setBuddy(mac_);
    auto* search = new QPushButton(QStringLiteral("查找"), this);
    search->setAccessibleName(search->text());
    // Both the button and Return in the field start a search with the field's current text.
    connect(search, &QPushButton::clicked, this, &CRecordsDlg::Reload);
    connect(mac_, &QLineEdit::returnPressed, this, &CRecordsDlg::Reload);

    const QStringList columns = {QStringLiteral("开始时间"), QStringLiteral("类型"),   QStringLiteral("结果"),
                                 QStringLiteral("方案"),     QStringLiteral("MAC0"),   QStringLiteral("MAC1"),
                                 QStringLiteral("串口"),     QStringLiteral("RTU地址"), QStringLiteral("用时(秒)"),
                                 QStringLiteral("失败步骤")};
    table_->setObjectName(QStringLiteral("records"));
    table_->setAccessibleName(QStringLiteral("记录"));
    table_->setColumnCount(static_cast<int>(columns.size()));
    table_->setHorizontalHeaderLabels(columns);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setStretchLastSection(true);

    summary_->setObjectName(QStringLiteral("summary"));
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* close = buttons->addButton(QStringLiteral("关闭"), QDialogButtonBox::RejectRole);
    close->setAccessibleName(close->text());
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* searchRow = new QHBoxLayout;
    searchRow->addWidget(macLabel);
    searchRow->addWidget(mac_, 1);
    searchRow->addWidget(search);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(searchRow);
    layout->addWidget(table_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(summary_, 1);
    bottom->addWidget(buttons);
    layout->addLayout(bottom);
    resize(900, 420);

    // Shows the finished read first, then starts any search asked for meanwhile, which reads the
    // field's text as it stands at that moment.
    connect(watcher_, &QFutureWatcher<std::vector<CJobRecord>>::finished, this, [this] {
        Show(watcher_->result());
        if (reloadPending_) {
            reloadPending_ = false;
            Reload();
        }
    });
    // The first read starts from the constructor, so the table fills without any search.
    Reload();
}

void CRecordsDlg::Reload()
{
    if (watcher_->isRunning()) {
        reloadPending_ = true; // the search typed meanwhile follows the one under way
        return;
    }
    // Exactly one of mac and since gets set: the address when one is typed, otherwise the start of
    // last month.
    RecordFilter filter;
    const std::string text = mac_->text().trimmed().toStdString();
    MacOctets octets{};
    if (!text.empty()) {
        // Text that does not parse never starts a read: the table is emptied, the summary gives
        // the expected form, and loaded is still emitted so a waiter sees the search end.
        if (!ParseMacText(text, MacColons::Collapsed, octets)) {
            table_->setRowCount(0);
            summary_->setText(QStringLiteral("MAC 地址格式不对，请输入以冒号分隔的六组十六进制数"));
            emit loaded();
            return;
        }
        filter.mac = octets;
    } else {
        filter.since = SinceLastMonth();
    }
    // Replaced by Show's count once the rows arrive.
    summary_->setText(QStringLiteral("正在读取记录…"));
    // The task holds copies only: the dialog may close before it ends.
    const std::string folder = CRecordBook::RecordsFolder();
    watcher_->setFuture(QtConcurrent::run([folder, filter] { return CRecordBook(folder).Read(filter); }));
}

QString CRecordsDlg::Summary() const
{
    return summary_->text();
}

void CRecordsDlg::Show(const std::vector<CJobRecord>& rows)
{
    // Newest first; a screenful of thousands is no use, so the latest 2000 rows at most.
    constexpr std::size_t kMaxShown = 2000;
    // Example: 2500 rows give 2000 table rows, taken from rows[2499] down to rows[500], while the
    // summary still counts all 2500.
    const std::size_t shown = std::min(rows.size(), kMaxShown);
    // Sorting stays off while filling, since an enabled sort would reorder rows between setItem
    // calls.
    table_->setSortingEnabled(false);
    table_->setRowCount(static_cast<int>(shown));
    for (std::size_t i = 0; i < shown; ++i) {
        // Table row i takes rows[size-1-i], so the table shows the order read, reversed.
        const CJobRecord& row = rows[rows.size() - 1 - i];
        const QString cells[] = {Q(row.start),      Q(row.kind),       Q(row.result),
                                 Q(row.plan),       Q(row.mac0),       Q(row.mac1),
                                 Q(row.serialPort), Q(row.rtuAddress), QString::number(row.seconds, 'f', 1),
                                 Q(row.failingLine)};
        // The images text, one image per line, goes into every cell's tooltip after the cell's own
        // text.
        const QString images = Q(row.ImagesText()).replace(QStringLiteral("; "), QStringLiteral("\n"));
        for (int c = 0; c < static_cast<int>(std::size(cells)); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setToolTip(images.isEmpty() ? cells[c] : cells[c] + QStringLiteral("\n") + images);
            table_->setItem(static_cast<int>(i), c, item);
        }
    }
    table_->resizeColumnsToContents();
    // The count covers every row read, not only those shown.
    QString text = QStringLiteral("共 %1 条记录").arg(rows.size());
    if (shown < rows.size())
        text += QStringLiteral("，显示最近的 %1 条").arg(shown);
    // The summary names the folder read, so the operator sees where the records came from.
    summary_->setText(text + QStringLiteral("  (") + Q(CRecordBook::RecordsFolder()) + QStringLiteral(")"));
    emit loaded();
}

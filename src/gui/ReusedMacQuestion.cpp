/*
 * Runs the reused-MAC look-up in a pool task and handles its answer on the GUI thread through a
 * one-shot watcher parented to parent.
 */
#include "ReusedMacQuestion.h"

#include "StationBox.h"
#include "records/ReusedMacs.h"
#include "station/Station.h"

#include <QFutureWatcher>
#include <QMessageBox>
#include <QtConcurrent/QtConcurrentRun>

void StartUnlessReusedMacs(QWidget* parent, CStation& station, const DownloadItems& items,
                           std::function<void()> go, std::function<void()> done)
{
    const std::shared_ptr<const PlanSnapshot> plan = station.PreparedPlan();
    // Addresses count as sent only when the bootargs item is chosen and the Test item is not.
    const bool sendsMacs = items.bootargs == 1 && items.test != 1;
    // The watcher is deleted after its one result, so it lasts one look-up at most, and never
    // longer than its parent.
    auto* watcher = new QFutureWatcher<std::vector<ReusedMac>>(parent);
    QObject::connect(watcher, &QFutureWatcherBase::finished, parent,
                     [parent, &station, watcher, go = std::move(go), done = std::move(done)] {
                         const std::vector<ReusedMac> reused = watcher->result();
                         watcher->deleteLater();
                         // done runs before go or the question, whether the result is empty or
                         // not.
                         done();
                         if (reused.empty()) {
                             go();
                             return;
                         }
                         for (const ReusedMac& r : reused)
                             station.Sink().AppendLog(r.WarningLine());
                         QMessageBox* box =
                             OpenStationBox(parent, QString::fromStdString(ReusedMacQuestion(reused)), true);
                         box->setObjectName(QStringLiteral("reusedMacQuestion"));
                         // Any answer but Yes, closing the box included, drops the download.
                         QObject::connect(box, &QMessageBox::finished, parent, [go](int answer) {
                             if (answer == QMessageBox::Yes)
                                 go();
                         });
                     });
    // The plan is shared and never changed; the records are read through a book of its own.
    watcher->setFuture(QtConcurrent::run([plan, sendsMacs] {
        // With no prepared plan there is nothing to look up, and the empty result lets go run at
        // once.
        return plan ? FindReusedMacs(*plan, sendsMacs, CRecordBook()) : std::vector<ReusedMac>{};
    }));
}

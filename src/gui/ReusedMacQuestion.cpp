#include "ReusedMacQuestion.h"

#include "StationBox.h"
#include "records/ReusedMacs.h"
#include "station/Station.h"

#include <QMessageBox>

QMessageBox* StartUnlessReusedMacs(QWidget* parent, CStation& station, const DownloadItems& items,
                                   std::function<void()> go)
{
    const std::shared_ptr<const PlanSnapshot> plan = station.PreparedPlan();
    const std::vector<ReusedMac> reused =
        plan ? FindReusedMacs(*plan, items.bootargs == 1 && items.test != 1, CRecordBook()) : std::vector<ReusedMac>{};
    if (reused.empty()) {
        go();
        return nullptr;
    }
    for (const ReusedMac& r : reused)
        station.Sink().AppendLog(r.WarningLine());
    QMessageBox* box = OpenStationBox(parent, QString::fromStdString(ReusedMacQuestion(reused)), true);
    box->setObjectName(QStringLiteral("reusedMacQuestion"));
    QObject::connect(box, &QMessageBox::finished, parent, [go = std::move(go)](int answer) {
        if (answer == QMessageBox::Yes)
            go();
    });
    return box;
}

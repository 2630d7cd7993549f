// 帮助 -> 检查设置 offscreen: the dialog opens at once and fills when the checks, run beside
// the window, are done; the window's own serial port and TFTP server are not taken for
// another program's; 重新检查 runs them again after a fix.
#include "DoctorDlg.h"
#include "GuiTestKit.h"
#include "KelvaneV2View.h"
#include "MainFrm.h"
#include "ProcessStation.h"
#include "Pty.h"
#include "station/Station.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTreeWidget>

#include <filesystem>
#include <string>

namespace {

// The list's row whose check name starts with name, or nullptr.
QTreeWidgetItem* Row(QTreeWidget& list, const QString& name)
{
    for (int i = 0; i < list.topLevelItemCount(); ++i)
        if (list.topLevelItem(i)->text(0).startsWith(name))
            return list.topLevelItem(i);
    return nullptr;
}

TEST(DoctorDialog, HelpMenuRunsTheChecksBesideTheWindow)
{
    CPty pty;
    ASSERT_TRUE(pty.Valid());
    WriteStationFile("download.ini", "[Serial]\r\nPort=" + pty.SlavePath() +
                                         "\r\n[Net]\r\nPCIP=203.0.113.7\r\nRTUIP=203.0.113.75\r\n"
                                         "[Common]\r\nselect=0\r\nplan0=p\r\n[p]\r\n");
    RemoveStationFile("db.mdb");
    CMainFrame frame;
    frame.show();
    CStation& station = frame.View().Station();
    ASSERT_EQ(station.Tftp().IsRunning(), 1);
    const unsigned short tftpPort = station.Tftp().BoundPort();

    // The entry stands first in 帮助(&H), before the about box.
    QAction* entry = frame.Action(32791);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text(), QStringLiteral("检查设置(&D)..."));
    const QList<QAction*> menus = frame.menuBar()->actions();
    QMenu* help = menus.back()->menu();
    ASSERT_EQ(menus.back()->text(), QStringLiteral("帮助(&H)"));
    ASSERT_GE(help->actions().size(), 2);
    EXPECT_EQ(help->actions().front(), entry);
    EXPECT_EQ(help->actions().back(), frame.Action(57664));

    entry->trigger();
    auto* dialog = frame.findChild<CDoctorDlg*>();
    ASSERT_NE(dialog, nullptr);
    // Open before the checks are done: they run on a pool thread, the outcome comes back
    // through the event loop.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->Done());
    EXPECT_EQ(dialog->Summary().text(), QStringLiteral("正在检查..."));
    ASSERT_TRUE(WaitUntil([&] { return dialog->Done(); }, 60000));

    QTreeWidget& list = dialog->List();
    EXPECT_EQ(list.topLevelItemCount(), 14);
    struct Expected {
        QString name;
        bool ok;
        QString text; // a piece of the row's text
    };
    const Expected rows[] = {
        {QStringLiteral("站点目录"), true, QString::fromStdString(StationHome())},
        {QString::fromStdString("串口 " + pty.SlavePath()), true, QString::fromStdString(pty.SlavePath())},
        {QStringLiteral("TFTP 端口 UDP %1").arg(tftpPort), true, QStringLiteral("本程序的 TFTP 服务器正在使用")},
        {QStringLiteral("PC 地址 203.0.113.7"), false, QStringLiteral("不是本机网卡的地址")},
        {QStringLiteral("db.mdb"), false, QStringLiteral("不存在")},
    };
    for (const Expected& e : rows) {
        QTreeWidgetItem* row = Row(list, e.name);
        ASSERT_NE(row, nullptr) << e.name.toStdString();
        EXPECT_EQ(row->text(1), e.ok ? QStringLiteral("ok") : QStringLiteral("需处理")) << e.name.toStdString();
        EXPECT_TRUE(row->text(2).contains(e.text)) << row->text(2).toStdString();
    }
    EXPECT_TRUE(dialog->Summary().text().contains(QStringLiteral("需要处理")));
    for (QWidget* w : std::initializer_list<QWidget*>{dialog, &list, &dialog->Summary()})
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();

    // The register put in place, 重新检查 finds it.
    std::filesystem::copy_file(std::filesystem::path(KELVANE_FIXTURES_DIR) / "mac-register/db.mdb",
                               StationHome() + "/db.mdb", std::filesystem::copy_options::overwrite_existing);
    auto* again = dialog->findChild<QPushButton*>(QStringLiteral("again"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->accessibleName(), QStringLiteral("重新检查"));
    again->click();
    EXPECT_FALSE(dialog->Done());
    ASSERT_TRUE(WaitUntil([&] { return dialog->Done(); }, 60000));
    QTreeWidgetItem* registerRow = Row(list, QStringLiteral("db.mdb"));
    ASSERT_NE(registerRow, nullptr);
    EXPECT_EQ(registerRow->text(1), QStringLiteral("ok")) << registerRow->text(2).toStdString();

    auto* close = dialog->findChild<QPushButton*>(QStringLiteral("close"));
    ASSERT_NE(close, nullptr);
    close->click();
    EXPECT_TRUE(WaitUntil([&] { return frame.findChild<CDoctorDlg*>() == nullptr; }));
    RemoveStationFile("db.mdb");
}

} // namespace

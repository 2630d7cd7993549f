// The update dialog against real peers on loopback: Debian's tftpd-hpa receives the program
// (the outcome shown in a message box, the progress bar at 100), and a peer that never
// answers shows that closing the dialog cancels a transfer under way without waiting for it.
#include "GuiTestKit.h"
#include "ProcessStation.h"
#include "ScratchDir.h"
#include "TFTPClient2Dlg.h"
#include "TestBytes.h"
#include "Prerequisite.h"
#include "TftpdProcess.h"
#include "tftp/UpdateTransfer.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {


// A UDP socket on 127.0.0.1 with a free port; it only receives.
class CSilentPeer {
public:
    CSilentPeer()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~CSilentPeer() { ::close(fd_); }
    CSilentPeer(const CSilentPeer&) = delete;
    CSilentPeer& operator=(const CSilentPeer&) = delete;
    std::uint16_t Port() const { return port_; }
    // True when a datagram is waiting (polled without blocking the event loop for long).
    bool Pending() const
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // Takes every datagram waiting and returns their count.
    int Drain() const
    {
        char packet[600];
        int count = 0;
        for (int i = 0; i < 1000 && ::recv(fd_, packet, sizeof packet, MSG_DONTWAIT) >= 0; ++i)
            ++count;
        return count;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct Dialog {
    CUpdateTransfer transfer;
    CTFTPClient2Dlg dialog{transfer};
    QLineEdit* address = dialog.findChild<QLineEdit*>(QStringLiteral("address"));
    QLineEdit* file = dialog.findChild<QLineEdit*>(QStringLiteral("file"));
    QPushButton* update = dialog.findChild<QPushButton*>(QStringLiteral("update"));
    QPushButton* exit = dialog.findChild<QPushButton*>(QStringLiteral("exit"));
    QProgressBar* progress = dialog.findChild<QProgressBar*>(QStringLiteral("progress"));
};

TEST(UpdateDialog, ShowsItsFieldsWithTheirDefaults)
{
    Dialog d;
    EXPECT_EQ(d.dialog.windowTitle(), QStringLiteral("更新RTU程序"));
    EXPECT_EQ(d.address->text(), QStringLiteral("192.168.100.75"));
    EXPECT_EQ(d.file->text(), QStringLiteral("bin\\sam_rtu.bin"));
    EXPECT_TRUE(d.update->isDefault());
    EXPECT_EQ(d.update->text(), QStringLiteral("更新"));
    EXPECT_EQ(d.exit->text(), QStringLiteral("退出"));
    EXPECT_EQ(d.progress->value(), 0);
    for (QWidget* w : {static_cast<QWidget*>(d.address), static_cast<QWidget*>(d.file),
                       static_cast<QWidget*>(d.update), static_cast<QWidget*>(d.exit),
                       static_cast<QWidget*>(d.progress)})
        EXPECT_FALSE(w->accessibleName().isEmpty());
    // Every change of the address is the transfer's target at once.
    d.address->setText(QStringLiteral("10.1.2.3"));
    EXPECT_EQ(d.transfer.Target().Get(), "10.1.2.3");
}

TEST(UpdateDialog, BrowsedPathsBelowTheProgramFolderBecomeRelative)
{
    EXPECT_EQ(CTFTPClient2Dlg::FileText(QStringLiteral("/opt/kv/bin/sam_rtu.bin"), QStringLiteral("/opt/kv")),
              QStringLiteral("bin\\sam_rtu.bin"));
    EXPECT_EQ(CTFTPClient2Dlg::FileText(QStringLiteral("/srv/rtu/app.bin"), QStringLiteral("/opt/kv")),
              QStringLiteral("/srv/rtu/app.bin"));
    // The program folder's text inside an outside path stays part of that path.
    EXPECT_EQ(CTFTPClient2Dlg::FileText(QStringLiteral("/srv/opt/kv/app.bin"), QStringLiteral("/opt/kv")),
              QStringLiteral("/srv/opt/kv/app.bin"));
}

TEST(UpdateDialog, SendsTheProgramToTftpdHpaAndSaysSo)
{
    REQUIRE_PREREQUISITE(CTftpdProcess::Installed(), "tftpd-hpa is not installed (scripts/setup.sh installs it)");
    const CScratchDir scratch;
    const std::filesystem::path root = scratch.Path() / "srv";
    std::filesystem::create_directory(root);
    // tftpd-hpa drops its rights when started as root: the folder must be open to it.
    ::chmod(scratch.Path().c_str(), 0755);
    ::chmod(root.c_str(), 0777);
    const std::string program = RandomText(200 * 1024 + 77, 7);
    WriteStationFile("bin/app.bin", program);

    const CTftpdProcess server(root.string(), true);
    ASSERT_TRUE(server.Ready());
    const std::uint16_t port = server.Port();

    Dialog d;
    d.dialog.open();
    d.address->setText(QStringLiteral("127.0.0.1:%1").arg(port));
    d.file->setText(QStringLiteral("bin\\app.bin"));
    QTest::mouseClick(d.update, Qt::LeftButton);
    // The window goes on while the transfer runs; the outcome comes as a message box.
    ASSERT_TRUE(Answer(QStringLiteral("更新程序成功！"), QStringLiteral("确定"), 30000))
        << d.transfer.Message();
    EXPECT_EQ(d.progress->value(), 100);
    EXPECT_TRUE(d.update->isEnabled());
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(root / "app.bin") == program; }));
    QTest::mouseClick(d.exit, Qt::LeftButton);
    EXPECT_FALSE(d.dialog.isVisible());
}

TEST(UpdateDialog, ClosingDuringATransferCancelsIt)
{
    WriteStationFile("bin/app.bin", RandomText(4096, 3));
    CSilentPeer rtu; // takes the request and never acknowledges it
    Dialog d;
    d.dialog.open();
    d.address->setText(QStringLiteral("127.0.0.1:%1").arg(rtu.Port()));
    d.file->setText(QStringLiteral("bin\\app.bin"));
    QTest::mouseClick(d.update, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return rtu.Pending(); })) << "the write request";
    EXPECT_EQ(d.transfer.IsRunning(), 1);
    EXPECT_FALSE(d.update->isEnabled()) << "one transfer at a time";

    QTest::mouseClick(d.exit, Qt::LeftButton);
    EXPECT_FALSE(d.dialog.isVisible());
    EXPECT_EQ(d.transfer.IsRunning(), 0) << "cancelled with the dialog";
    // Only the request came: had the dialog waited out the acknowledgement, the request would
    // have been sent again.
    EXPECT_EQ(rtu.Drain(), 1);
    QTest::qWait(300); // a tick of the progress timer would come now
    EXPECT_EQ(OpenBox(), nullptr) << "a cancelled transfer shows nothing";
}

} // namespace

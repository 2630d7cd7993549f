/*
 * Sets up one QApplication on the offscreen platform for the whole test program through a
 * googletest global environment, and gives the window tests bounded waits and message-box helpers.
 * WaitUntil keeps the event loop turning in 5 ms steps, so signals queued from worker threads
 * reach the widgets while a test waits. Answer builds on it: it polls OpenBox until a visible box
 * with the expected text is open, then clicks the button that ButtonNamed finds by caption. SetUp
 * must run before any widget exists, because it sets the platform and TFTP port variables first.
 */
#include "GuiTestKit.h"

#include "ProcessStation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QTest>

#include <cstdlib>
#include <memory>

namespace {

// The handler that was installed before QuietMessages. Every other message is passed on to it, and
// when it is null all messages are dropped.
QtMessageHandler previousHandler = nullptr;

// The offscreen platform says for every window that it cannot pass on size hints.
void QuietMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.contains(QStringLiteral("propagateSizeHints")) || previousHandler == nullptr)
        return;
    previousHandler(type, context, text);
}

// The application for the whole program, on the offscreen platform.
class CQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The station folder of this program, and a TFTP server on any free port.
        StationHome();
        ::setenv("KELVANE_TFTP_PORT", "0", 1);
        // Installed before the application is built, so the size-hint warnings raised while the
        // offscreen platform starts are already filtered.
        previousHandler = qInstallMessageHandler(QuietMessages);
        // argc_ and argv_ are members because QApplication keeps a reference to them for its whole
        // life, so they must outlive app_.
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "test_gui";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Registering the environment in a static initializer lets googletest run SetUp before the first
// test without a custom main. googletest owns the pointer.
[[maybe_unused]] const ::testing::Environment* const kQt =
    ::testing::AddGlobalTestEnvironment(new CQtEnvironment);

} // namespace

bool WaitUntil(const std::function<bool()>& done, int limitMs)
{
    // The condition is tested before the deadline, so one that already holds returns true at once,
    // even with limitMs 0.
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // qWait processes events while it sleeps, so queued signals from other threads are
        // delivered between two checks.
        QTest::qWait(5);
    }
    return true;
}

QMessageBox* OpenBox()
{
    // When several visible boxes are open, the last one met in iteration wins. If no top-level box
    // is found, every widget is searched.
    QMessageBox* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
            found = box;
    if (found == nullptr)
        for (QWidget* w : QApplication::allWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
                found = box;
    return found;
}

QAbstractButton* ButtonNamed(QWidget* parent, const QString& text)
{
    for (QAbstractButton* button : parent->findChildren<QAbstractButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

bool Answer(const QString& text, const QString& answer, int limitMs)
{
    QMessageBox* box = nullptr;
    // The lambda assigns box while it checks, so after a true wait box is the visible box whose
    // text matched. If none matches within limitMs, no click is made.
    if (!WaitUntil([&] { return (box = OpenBox()) != nullptr && box->text() == text; }, limitMs))
        return false;
    QAbstractButton* button = ButtonNamed(box, answer);
    if (button == nullptr)
        return false;
    // A real mouse click, so the box closes through its own button handling, as it does for a
    // user.
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

/*
 * Builds the window's message boxes with the station's title as caption and opens them without a
 * nested event loop.
 */
#include "StationBox.h"

#include "hmsg/StringTable.h"

#include <QAbstractButton>
#include <QMessageBox>

QString AppTitle()
{
    // Falls back to a fixed title when the station string cannot be loaded.
    return QString::fromStdString(LoadStationString(128).value_or("Kelvane V2"));
}

QMessageBox* OpenStationBox(QWidget* parent, const QString& text, bool yesNo, bool warning)
{
    // yesNo wins: a Yes/No box always gets the question icon, and warning only picks the icon of
    // an OK box.
    const QMessageBox::Icon icon =
        yesNo ? QMessageBox::Question : warning ? QMessageBox::Warning : QMessageBox::Information;
    auto* box = new QMessageBox(icon, AppTitle(),
                                text, yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                                parent);
    box->setObjectName(QStringLiteral("StationBox"));
    box->setAccessibleName(text);
    // The box is deleted on close, so the caller must not use the pointer after finished.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    if (yesNo) {
        box->button(QMessageBox::Yes)->setText(QStringLiteral("是"));
        box->button(QMessageBox::Yes)->setAccessibleName(QStringLiteral("是"));
        box->button(QMessageBox::No)->setText(QStringLiteral("否"));
        box->button(QMessageBox::No)->setAccessibleName(QStringLiteral("否"));
        // Yes is the default button, so Enter answers Yes.
        box->setDefaultButton(QMessageBox::Yes);
    } else {
        box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box->button(QMessageBox::Ok)->setAccessibleName(QStringLiteral("确定"));
    }
    // open returns at once, and the answer arrives through finished.
    box->open();
    return box;
}

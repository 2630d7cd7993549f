/*
 * Builds a modal about box with a caption from the station's string table (empty when the lookup
 * finds nothing), the application icon at 32 by 32, a fixed product line and an OK button that
 * accepts the dialog.
 */
#include "AboutDlg.h"

#include "hmsg/StringTable.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutDlg"));
    const QString caption = QString::fromStdString(LoadStationString(57664).value_or(""));
    setWindowTitle(caption);
    setAccessibleName(caption);
    setModal(true);

    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::windowIcon().pixmap(32, 32));
    icon->setAccessibleName(QStringLiteral("图标"));
    auto* text = new QLabel(QStringLiteral("Tolvane V3.00.00.00 版"), this);
    text->setAccessibleName(text->text());
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setAccessibleName(QStringLiteral("确定"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    // The text takes stretch factor 1, so a wider box widens only the text column.
    row->addWidget(text, 1);
    row->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
}

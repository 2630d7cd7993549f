/*
 * Builds a modal dialog of five item check boxes with Start and Cancel. The confirmed choice lives
 * in five fields kept apart from the boxes. Each showing copies the fields into the boxes, and
 * only accept copies the boxes back, so a cancelled or closed dialog leaves the last confirmed
 * choice untouched. Items turns the fields into the engine's 0/1 items.
 */
#include "PopDlgDownloadSelect.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The caption doubles as object name and accessible name, so each box can be found by its caption
// text.
QCheckBox* Box(const char* caption, QWidget* parent)
{
    auto* box = new QCheckBox(QString::fromUtf8(caption), parent);
    box->setObjectName(QString::fromUtf8(caption));
    box->setAccessibleName(QString::fromUtf8(caption));
    return box;
}

} // namespace

CPopDlgDownloadSelect::CPopDlgDownloadSelect(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("PopDlgDownloadSelect"));
    setWindowTitle(QStringLiteral("下载项目"));
    setAccessibleName(QStringLiteral("下载项目"));
    setModal(true);

    auto* group = new QGroupBox(QStringLiteral("项目"), this);
    group->setAccessibleName(QStringLiteral("项目"));
    bootLoaderBox_ = Box("BootLoader", group);
    kernelBox_ = Box("Linux-Kernel", group);
    fileSystemBox_ = Box("FileSystem", group);
    bootargsBox_ = Box("Bootargs", group);
    testBox_ = Box("Test", group);
    auto* boxes = new QVBoxLayout(group);
    for (QCheckBox* box : {bootLoaderBox_, kernelBox_, fileSystemBox_, bootargsBox_, testBox_})
        boxes->addWidget(box);

    auto* start = new QPushButton(QStringLiteral("开始"), this);
    start->setObjectName(QStringLiteral("start"));
    start->setAccessibleName(QStringLiteral("开始"));
    start->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAccessibleName(QStringLiteral("取消"));
    connect(start, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // A click on Test, checking or unchecking it, clears the four others.
    connect(testBox_, &QCheckBox::clicked, this, [this] {
        // Only Test's clicks clear the others; checking one of the four afterwards leaves Test as
        // it is, so both can end up checked.
        for (QCheckBox* box : {bootLoaderBox_, fileSystemBox_, kernelBox_, bootargsBox_})
            box->setChecked(false);
    });

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(start);
    buttons->addWidget(cancel);
    buttons->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);
}

// The boxes are refreshed from the fields before the base show, so box changes made before a
// cancel are gone on the next opening.
void CPopDlgDownloadSelect::showEvent(QShowEvent* event)
{
    bootLoaderBox_->setChecked(bootLoader_);
    fileSystemBox_->setChecked(fileSystem_);
    kernelBox_->setChecked(kernel_);
    bootargsBox_->setChecked(bootargs_);
    testBox_->setChecked(test_);
    QDialog::showEvent(event);
}

// This is the only place the fields change, and Start reaches it through its connection to accept.
void CPopDlgDownloadSelect::accept()
{
    bootLoader_ = bootLoaderBox_->isChecked();
    fileSystem_ = fileSystemBox_->isChecked();
    kernel_ = kernelBox_->isChecked();
    bootargs_ = bootargsBox_->isChecked();
    test_ = testBox_->isChecked();
    QDialog::accept();
}

DownloadItems CPopDlgDownloadSelect::Items() const
{
    DownloadItems items;
    // Each flag becomes 1 or 0; for example, Test confirmed alone gives test 1 and the other four
    // 0.
    items.bootLoader = bootLoader_ ? 1 : 0;
    items.linuxKernel = kernel_ ? 1 : 0;
    items.fileSystem = fileSystem_ ? 1 : 0;
    items.bootargs = bootargs_ ? 1 : 0;
    items.test = test_ ? 1 : 0;
    return items;
}

// The item dialog shown before every download: which items of the plan this board receives.
// The console view keeps one for the life of the window, so each opening shows the choice
// confirmed last.
#pragma once

#include "download/Download.h"

#include <QDialog>

class QCheckBox;

class CPopDlgDownloadSelect : public QDialog {
    Q_OBJECT

public:
    explicit CPopDlgDownloadSelect(QWidget* parent = nullptr);

    // The five flags, as last confirmed with "开始".
    bool BootLoader() const { return bootLoader_; }
    bool FileSystem() const { return fileSystem_; }
    bool Kernel() const { return kernel_; }
    bool Bootargs() const { return bootargs_; }
    bool Test() const { return test_; }
    // The flags as the engine's items.
    DownloadItems Items() const;

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // In the order of the fields.
    bool bootLoader_ = true;
    bool fileSystem_ = true;
    bool kernel_ = true;
    bool bootargs_ = true;
    bool test_ = false;

    QCheckBox* bootLoaderBox_;
    QCheckBox* kernelBox_;
    QCheckBox* fileSystemBox_;
    QCheckBox* bootargsBox_;
    QCheckBox* testBox_;
};

// The options sheet "选项": the communications page, then the download-plans page, opening on
// the first. OK applies the pages in that order, the plans page only if it was shown during
// this opening; the first page that refuses keeps the sheet open (a page applied before it
// has already written). Cancel, or closing the sheet, writes nothing. Built anew for every
// options command.
#pragma once

#include <QDialog>

class CMyPropertyPage1;
class CMyPropertyPage2;
class QDialogButtonBox;
class QTabWidget;

class CMyOptions : public QDialog {
    Q_OBJECT

public:
    explicit CMyOptions(QWidget* parent = nullptr);

    CMyPropertyPage1& Page1() { return *page1_; }
    CMyPropertyPage2& Page2() { return *page2_; }
    QTabWidget& Tabs() { return *tabs_; }

    void accept() override;

private:
    QTabWidget* tabs_;
    CMyPropertyPage1* page1_;
    CMyPropertyPage2* page2_;
    QDialogButtonBox* buttons_;
};

// Makes page the showing page of the sheet it belongs to.
void ShowPage(QWidget* page);
// Whether download.ini can hold text (the station's code page has every character of it).
bool Storable(const QString& text);
// The refusal of a text that is not Storable.
QString StorableRefusal();

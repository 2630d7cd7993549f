/*
 * Builds the modal options sheet from the two pages in a tab widget above OK and Cancel. On OK,
 * each page that has been shown writes its values in turn before the dialog closes. ShowPage,
 * Storable and StorableRefusal serve the pages when they refuse a value: they bring the page
 * forward, test the text against the station's code page and give the common message.
 */
#include "MyOptions.h"

#include "MyPropertyPage1.h"
#include "MyPropertyPage2.h"
#include "config/Gbk.h"
#include "hmsg/StringTable.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

CMyOptions::CMyOptions(QWidget* parent) : QDialog(parent)
{
    // String 102 of the station's table gives the title, and the built-in caption is used when
    // that string cannot be loaded.
    const QString title = QString::fromStdString(LoadStationString(102).value_or("选项"));
    setObjectName(QStringLiteral("CMyOptions"));
    setWindowTitle(title);
    setAccessibleName(title);
    setModal(true);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("pages"));
    tabs_->setAccessibleName(QStringLiteral("选项页"));
    page1_ = new CMyPropertyPage1(tabs_);
    page2_ = new CMyPropertyPage2(tabs_);
    tabs_->addTab(page1_, page1_->windowTitle());
    tabs_->addTab(page2_, page2_->windowTitle());
    tabs_->setCurrentIndex(0);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton* ok = buttons_->button(QDialogButtonBox::Ok);
    ok->setText(QStringLiteral("确定"));
    ok->setAccessibleName(QStringLiteral("确定"));
    ok->setObjectName(QStringLiteral("IDOK"));
    QPushButton* cancel = buttons_->button(QDialogButtonBox::Cancel);
    cancel->setText(QStringLiteral("取消"));
    cancel->setAccessibleName(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("IDCANCEL"));
    connect(buttons_, &QDialogButtonBox::accepted, this, &CMyOptions::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &CMyOptions::reject);

    auto* column = new QVBoxLayout(this);
    column->addWidget(tabs_);
    column->addWidget(buttons_);
    // Room for a kernel command line and image paths at a glance.
    resize(sizeHint().expandedTo(QSize(fontMetrics().averageCharWidth() * 100, 0)));
}

void CMyOptions::accept()
{
    // The pages apply in order; a page that was never shown has nothing to apply.
    if (page1_->WasShown() && !page1_->Apply())
        return;
    if (page2_->WasShown() && !page2_->Apply())
        return;
    QDialog::accept();
}

void ShowPage(QWidget* page)
{
    // addTab places the page inside the tab widget's own stack, so the search looks for the
    // nearest QTabWidget ancestor instead of the direct parent; a page that sits in no tab widget
    // is left as it is.
    for (QWidget* w = page->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
            tabs->setCurrentWidget(page);
            return;
        }
    }
}

bool Storable(const QString& text)
{
    // Storable only when the conversion yields a value; an empty optional means some character has
    // no form in the station's code page.
    return Utf8ToGbk(text.toStdString()).has_value();
}

QString StorableRefusal()
{
    return QStringLiteral("此项含有不能保存的字符，请修改");
}

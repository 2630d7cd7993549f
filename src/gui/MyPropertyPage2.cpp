/*
 * Builds the download-plans page: a plan chooser, the plan's description, image paths with browse
 * buttons, two MAC addresses with switches and background checks, two line switches and the kernel
 * command line. The fields (planName_, images_, macs_ and the rest) stand between the controls and
 * download.ini. InitPage and LoadPlan fill them from the file and push them out with
 * FieldsToControls, while CheckMac and Apply first pull the controls back with ControlsToFields.
 * Apply validates everything, finds or claims a Common/planN slot and writes the plan's section,
 * and MAC checks run one at a time on a worker thread and report through macWatcher_.
 */
#include "MyPropertyPage2.h"

#include "MyOptions.h"
#include "StationBox.h"
#include "Database/MacRegister.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "config/MacText.h"
#include "hmsg/Trace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Common/plan0 to plan39 name the known plans; Apply searches only these.
constexpr int kSlots = 40;

// One image row: its key (also the browse dialog's default file name and the label's text),
// the edit's number and the browse button's.
struct ImageRow {
    const char* key;
    int edit;
    int button;
};
// The row order on the page differs from the order LoadPlan and Apply use for the keys; both go
// through ImageIndex, so only the key matters.
constexpr ImageRow kImageRows[CMyPropertyPage2::kImages] = {
    {"loader.bin", 1003, 1004}, {"flashboot.bin", 1009, 1010}, {"u-boot.bin", 1007, 1008},
    {"zImage", 1011, 1012},     {"target.img", 1013, 1014},    {"test.bin", 1019, 1020},
};
// Index in kImageRows of a key.
int ImageIndex(const char* key)
{
    for (int i = 0; i < CMyPropertyPage2::kImages; ++i)
        if (std::string(kImageRows[i].key) == key)
            return i;
    // A key missing from the table yields row 0, the loader row.
    return 0;
}

QString Number(int id)
{
    return QString::number(id);
}

QString FromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

// Collects the register's messages on the worker, to be shown on the GUI thread.
class CCollectingNotifier : public INotifier {
public:
    void MessageBox(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> messages;
};

} // namespace

CMyPropertyPage2::CMyPropertyPage2(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("CMyPropertyPage2"));
    setAccessibleName(QStringLiteral("文件"));
    setWindowTitle(QStringLiteral("文件"));

    auto* grid = new QGridLayout(this);
    int row = 0;

    auto* planLabel = new QLabel(QStringLiteral("选择方案:"), this);
    plan_ = new QComboBox(this);
    plan_->setObjectName(Number(1015));
    plan_->setAccessibleName(QStringLiteral("选择方案"));
    plan_->setEditable(true);
    plan_->setInsertPolicy(QComboBox::NoInsert);
    // A typed name loads nothing, even one of the list: no completion, and Enter confirms
    // the sheet (eventFilter) instead of choosing from the list.
    plan_->setCompleter(nullptr);
    // The filter is installed on the combo's line edit because that widget receives the keys while
    // text is typed.
    plan_->lineEdit()->installEventFilter(this);
    planLabel->setBuddy(plan_);
    grid->addWidget(planLabel, row, 0);
    grid->addWidget(plan_, row++, 1, 1, 3);

    auto* descLabel = new QLabel(QStringLiteral("方案描述:"), this);
    descEdit_ = new QLineEdit(this);
    descEdit_->setObjectName(Number(1016));
    descEdit_->setAccessibleName(QStringLiteral("方案描述"));
    descEdit_->setEnabled(false);
    descLabel->setBuddy(descEdit_);
    grid->addWidget(descLabel, row, 0);
    grid->addWidget(descEdit_, row++, 1, 1, 3);

    for (int i = 0; i < kImages; ++i) {
        const QString key = QString::fromLatin1(kImageRows[i].key);
        auto* label = new QLabel(key + QLatin1Char(':'), this);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(Number(kImageRows[i].edit));
        edit->setAccessibleName(key);
        label->setBuddy(edit);
        auto* button = new QPushButton(QStringLiteral("..."), this);
        button->setObjectName(Number(kImageRows[i].button));
        button->setAccessibleName(QStringLiteral("浏览") + key);
        // With autoDefault off, a focused browse button does not take the dialog's Enter.
        button->setAutoDefault(false);
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
        connect(button, &QPushButton::clicked, this, [this, i] { Browse(i); });
        imageEdits_[i] = edit;
        browseButtons_[i] = button;
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1, 1, 2);
        grid->addWidget(button, row++, 3);
    }

    const int switchIds[2] = {1041, 1042};
    const int macIds[2] = {1017, 1018};
    const int verdictIds[2] = {1027, 1029};
    const int checkIds[2] = {1026, 1028};
    for (int m = 0; m < 2; ++m) {
        const QString name = QStringLiteral("MACAddr%1").arg(m);
        auto* box = new QCheckBox(name, this);
        box->setObjectName(Number(switchIds[m]));
        box->setAccessibleName(name);
        // This checked state lasts only until InitPage's FieldsToControls copies switches_ onto
        // the boxes.
        box->setChecked(true);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(Number(macIds[m]));
        edit->setAccessibleName(name + QStringLiteral("地址"));
        auto* verdict = new QLabel(this);
        verdict->setObjectName(Number(verdictIds[m]));
        verdict->setAccessibleName(name + QStringLiteral("检查结果"));
        // Reserves room for UnusableText, so the column does not widen when a verdict is shown
        // later.
        verdict->setMinimumWidth(verdict->fontMetrics().horizontalAdvance(UnusableText()) + 8);
        const QString caption = QStringLiteral("检查%1是否可用").arg(name);
        auto* button = new QPushButton(caption, this);
        button->setObjectName(Number(checkIds[m]));
        button->setAccessibleName(caption);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, m] { CheckMac(m); });
        switchBoxes_[m] = box;
        macEdits_[m] = edit;
        verdictLabels_[m] = verdict;
        checkButtons_[m] = button;
        grid->addWidget(box, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(verdict, row, 2);
        grid->addWidget(button, row++, 3);
    }
    // The first switch cannot be changed and is not used.
    switchBoxes_[0]->setEnabled(false);

    // The plan's line switches, keys the Windows station never reads.
    const QString lineCaptions[2] = {QStringLiteral("写入后读回校验(verify)"),
                                     QStringLiteral("下载成功后自动换下一个MAC地址(automac)")};
    for (int k = 0; k < 2; ++k) {
        auto* box = new QCheckBox(lineCaptions[k], this);
        box->setObjectName(QString::fromLatin1(kLineKeys[k]));
        box->setAccessibleName(lineCaptions[k]);
        lineBoxes_[k] = box;
        // verify takes columns 0 and 1, and automac takes columns 2 and 3 of the same row.
        grid->addWidget(box, row, k == 0 ? 0 : 2, 1, k == 0 ? 2 : 2);
    }
    ++row;

    auto* bootargsLabel = new QLabel(QStringLiteral("Bootargs:"), this);
    bootargsEdit_ = new QPlainTextEdit(this);
    bootargsEdit_->setObjectName(Number(1040));
    bootargsEdit_->setAccessibleName(QStringLiteral("Bootargs"));
    bootargsEdit_->setLineWrapMode(QPlainTextEdit::NoWrap);
    bootargsEdit_->setTabChangesFocus(true);
    bootargsEdit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bootargsEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bootargsEdit_->setFixedHeight(bootargsEdit_->fontMetrics().lineSpacing() * 3 + 40);
    bootargsLabel->setBuddy(bootargsEdit_);
    grid->addWidget(bootargsLabel, row++, 0, 1, 4);
    grid->addWidget(bootargsEdit_, row++, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(row, 1);

    // Timer 1: a selection in the plan list is acted on 10 ms later, with the text shown then.
    selectTimer_ = new QTimer(this);
    selectTimer_->setObjectName(QStringLiteral("timer1"));
    selectTimer_->setSingleShot(true);
    selectTimer_->setInterval(10);
    // start restarts a running timer, so several selections within 10 ms load only the plan
    // showing when it fires.
    connect(plan_, &QComboBox::activated, selectTimer_, qOverload<>(&QTimer::start));
    connect(selectTimer_, &QTimer::timeout, this, [this] { LoadPlan(plan_->currentText()); });

    macWatcher_ = new QFutureWatcher<MacVerdict>(this);
    // finished is delivered on the GUI thread after JudgeMac returns, and MacChecked reads the
    // result there.
    connect(macWatcher_, &QFutureWatcherBase::finished, this, &CMyPropertyPage2::MacChecked);
}

void CMyPropertyPage2::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!shown_) {
        shown_ = true;
        InitPage();
    }
}

bool CMyPropertyPage2::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == plan_->lineEdit() && event->type() == QEvent::KeyPress) {
        const auto* press = static_cast<QKeyEvent*>(event);
        const int key = press->key();
        // Only Return and Enter are taken. A copy is sent straight to the top-level window so the
        // dialog's own Enter handling runs, and returning true keeps the combo from acting on the
        // key.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            QKeyEvent forwarded(QEvent::KeyPress, key, press->modifiers(), press->text());
            QCoreApplication::sendEvent(window(), &forwarded);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CMyPropertyPage2::FieldsToControls()
{
    plan_->setEditText(planName_);
    descEdit_->setText(desc_);
    for (int i = 0; i < kImages; ++i)
        imageEdits_[i]->setText(images_[i]);
    for (int m = 0; m < 2; ++m) {
        macEdits_[m]->setText(macs_[m]);
        verdictLabels_[m]->setText(verdicts_[m]);
        // An emptied verdicts_, as LoadPlan leaves it, clears both verdict labels here.
        switchBoxes_[m]->setChecked(switches_[m]);
        lineBoxes_[m]->setChecked(lineSwitches_[m]);
    }
    bootargsEdit_->setPlainText(bootargs_);
}

void CMyPropertyPage2::ControlsToFields()
{
    // Takes the edited text, which can differ from every list item and stored plan.
    planName_ = plan_->currentText();
    desc_ = descEdit_->text();
    for (int i = 0; i < kImages; ++i)
        images_[i] = imageEdits_[i]->text();
    for (int m = 0; m < 2; ++m) {
        macs_[m] = macEdits_[m]->text();
        verdicts_[m] = verdictLabels_[m]->text();
        switches_[m] = switchBoxes_[m]->isChecked();
        lineSwitches_[m] = lineBoxes_[m]->isChecked();
    }
    // The kernel command line is one line of download.ini: a line break pasted into it
    // separates two arguments.
    static const QRegularExpression lineBreaks(QStringLiteral("\\r\\n|\\r|\\n"));
    // For example, "console=ttyS0\r\nroot=/dev/mtdblock2" becomes "console=ttyS0
    // root=/dev/mtdblock2"; each break, whatever its form, turns into a single space.
    bootargs_ = bootargsEdit_->toPlainText().replace(lineBreaks, QStringLiteral(" "));
}

void CMyPropertyPage2::InitPage()
{
    // Pushes the fields' starting values first, so each control has a defined state before the
    // stored plan is laid over it.
    FieldsToControls();
    plan_->clear();
    // The list offers 1, 2 and 3 whatever plans download.ini holds.
    plan_->addItems({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});
    const CIniValues values = CIniFile(IniPath()).ReadAll();
    // Common/select is the slot Apply last wrote, and slot 0 is used when the key is absent. An
    // empty planN leaves the plan text empty and loads nothing.
    const int select = values.GetInt("Common", "select", 0);
    const std::string name = values.GetString("Common", "plan" + std::to_string(select), "");
    plan_->setEditText(FromStd(name));
    if (!name.empty())
        descEdit_->setText(FromStd(values.GetString(name, "desc", "")));
    LoadPlan(FromStd(name));
}

void CMyPropertyPage2::LoadPlan(const QString& name)
{
    if (name.isEmpty())
        return;
    // Pulling the controls first keeps what this load does not replace, such as the MAC switches,
    // from being reset by the FieldsToControls at the end.
    ControlsToFields();
    const CIniValues values = CIniFile(IniPath()).ReadAll();
    const std::string section = name.toStdString();
    // Missing keys read as empty, so a name with no section in the file clears every loaded field.
    const auto value = [&](const char* key) { return FromStd(values.GetString(section, key, "")); };
    images_[ImageIndex("loader.bin")] = value("loader.bin");
    images_[ImageIndex("target.img")] = value("target.img");
    images_[ImageIndex("u-boot.bin")] = value("u-boot.bin");
    macs_[0] = value("mac0");
    macs_[1] = value("mac1");
    bootargs_ = value("bootargs");
    images_[ImageIndex("zImage")] = value("zImage");
    images_[ImageIndex("flashboot.bin")] = value("flashboot.bin");
    images_[ImageIndex("test.bin")] = value("test.bin");
    desc_ = value("desc");
    for (int k = 0; k < 2; ++k)
        lineSwitches_[k] = values.GetInt(section, kLineKeys[k], 0) == 1;
    // Earlier verdicts judged the previous addresses, so they are dropped.
    verdicts_ = {};
    FieldsToControls();
}

QString CMyPropertyPage2::StoredPath(const QString& chosen, const QString& programDir)
{
    const QString prefix = programDir + QLatin1Char('/');
    // The prefix ends in a slash, so a sibling folder whose name merely begins with the program
    // folder's name is not taken as inside it.
    if (programDir.isEmpty() || !chosen.startsWith(prefix))
        return chosen;
    QString relative = chosen.mid(prefix.size());
    relative.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return relative;
}

void CMyPropertyPage2::Browse(int image)
{
    const QString programDir = QString::fromStdString(ProgramDir());
    auto* dialog =
        new QFileDialog(this, QString(), programDir + QStringLiteral("/bin"), QStringLiteral("All(*.*) (*)"));
    dialog->setObjectName(QStringLiteral("browseDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // AnyFile accepts a name that does not exist yet. open() returns at once, so the edit is
    // filled later from fileSelected, and WA_DeleteOnClose frees the dialog when it closes.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->selectFile(QString::fromLatin1(kImageRows[image].key));
    // programDir is captured as it was read when browsing started, so the relative form matches
    // the folder the dialog opened in.
    connect(dialog, &QFileDialog::fileSelected, this, [this, image, programDir](const QString& chosen) {
        imageEdits_[image]->setText(StoredPath(chosen, programDir));
    });
    dialog->open();
}

CMyPropertyPage2::MacVerdict CMyPropertyPage2::JudgeMac(const std::string& address, const std::string& other)
{
    // Runs on a worker thread; each call builds its own notifier and register object.
    CCollectingNotifier notifier;
    CMacRegister macRegister(notifier);
    // The conditions short-circuit: a badly formed address is never looked up, and the comparison
    // with the other address runs only for a free one.
    MacVerdict verdict;
    // Without the register nobody can say the address is free; two spellings of one address
    // are one address, which a board would get twice.
    verdict.usable = macRegister.CheckMacFormat(address) &&
                     macRegister.LookUp(address) == CMacRegister::Lookup::Free && !SameMacAddress(address, other);
    verdict.messages = std::move(notifier.messages);
    return verdict;
}

void CMyPropertyPage2::CheckMac(int which)
{
    // checking_ is -1 when idle. A click during a running check is ignored, and both check buttons
    // stay disabled until MacChecked.
    if (checking_ >= 0)
        return;
    ControlsToFields();
    checking_ = which;
    // The address is copied as text at the start so MacChecked can tell whether the edit still
    // holds it.
    checkedAddress_ = macs_[which].toStdString();
    for (QPushButton* button : checkButtons_)
        button->setEnabled(false);
    // 1 - which picks the other address: 0 gives 1, and 1 gives 0.
    const std::string other = macs_[1 - which].toStdString();
    macWatcher_->setFuture(QtConcurrent::run(&CMyPropertyPage2::JudgeMac, checkedAddress_, other));
}

void CMyPropertyPage2::MacChecked()
{
    const int which = checking_;
    checking_ = -1;
    for (QPushButton* button : checkButtons_)
        button->setEnabled(true);
    // A future without a result leaves the labels as they were; the buttons are enabled again in
    // either case.
    if (which < 0 || macWatcher_->future().resultCount() == 0)
        return;
    const MacVerdict verdict = macWatcher_->result();
    // A verdict on an address that has been changed or reloaded meanwhile would mislead.
    if (macEdits_[which]->text().toStdString() == checkedAddress_) {
        verdicts_[which] = verdict.usable ? UsableText() : UnusableText();
        verdictLabels_[which]->setText(verdicts_[which]);
    }
    // The messages are shown one after another, even when the verdict itself was discarded.
    for (const std::string& message : verdict.messages)
        OpenStationBox(this, FromStd(message), false);
}

bool CMyPropertyPage2::Apply()
{
    ControlsToFields();
    // A name that could never be loaded again, or a text download.ini cannot hold, is
    // refused before anything is written.
    QString refusal;
    QWidget* culprit = plan_;
    // The checks run in the order plan name, images, MACs, bootargs, and stop at the first
    // refusal; culprit stays the plan combo unless a later check replaces it. The name becomes the
    // plan's section header, where a ] would end the header early.
    if (planName_.trimmed().isEmpty())
        refusal = QStringLiteral("请输入方案名称");
    else if (planName_.contains(QLatin1Char(']')))
        refusal = QStringLiteral("方案名称不能含有 ]，请修改");
    else if (!Storable(planName_))
        refusal = StorableRefusal();
    for (int i = 0; refusal.isEmpty() && i < kImages; ++i)
        if (!Storable(images_[i]))
            refusal = StorableRefusal(), culprit = imageEdits_[i];
    for (int m = 0; refusal.isEmpty() && m < 2; ++m)
        if (!Storable(macs_[m]))
            refusal = StorableRefusal(), culprit = macEdits_[m];
    if (refusal.isEmpty() && !Storable(bootargs_))
        refusal = StorableRefusal(), culprit = bootargsEdit_;
    if (!refusal.isEmpty()) {
        ShowPage(this);
        culprit->setFocus(Qt::OtherFocusReason);
        OpenStationBox(this, refusal, false);
        return false;
    }
    const std::string name = planName_.toStdString();
    // Read once before any write, so the line-switch test below sees the values as they were
    // before this Apply.
    const CIniValues values = CIniFile(IniPath()).ReadAll();
    int slot = 0;
    bool registered = false;
    // The search stops at the first empty slot or at the slot already holding the name. For
    // example, with plan0=A, plan1=B and plan2 empty, B gives slot 1 and C claims slot 2.
    for (; slot < kSlots; ++slot) {
        const std::string held = values.GetString("Common", "plan" + std::to_string(slot), "");
        if (held.empty())
            break;
        if (held == name) {
            registered = true;
            break;
        }
    }
    // All forty slots hold other names: the plan is refused and nothing has been written.
    if (slot == kSlots) {
        OpenStationBox(this, QStringLiteral("不能添加更多方案"), false);
        return false;
    }
    CIniFile ini(IniPath());
    const auto write = [&](const std::string& section, const std::string& key, const QString& value) {
        if (!ini.WriteString(section, key, value.toStdString()))
            Trace("download.ini: " + section + "/" + key + " not written\n");
    };
    if (!registered)
        write("Common", "plan" + std::to_string(slot), planName_);
    // select points at the slot just found, so InitPage opens this plan the next time the page is
    // shown.
    if (!ini.WriteInt("Common", "select", slot))
        Trace("download.ini: Common/select not written\n");
    write(name, "loader.bin", images_[ImageIndex("loader.bin")]);
    write(name, "target.img", images_[ImageIndex("target.img")]);
    write(name, "u-boot.bin", images_[ImageIndex("u-boot.bin")]);
    write(name, "flashboot.bin", images_[ImageIndex("flashboot.bin")]);
    write(name, "test.bin", images_[ImageIndex("test.bin")]);
    write(name, "zImage", images_[ImageIndex("zImage")]);
    write(name, "mac0", macs_[0]);
    write(name, "mac1", macs_[1]);
    write(name, "bootargs", bootargs_);
    write(name, "desc", desc_);
    // A switch that is off and was never set adds no key: the plan stays as the Windows
    // station wrote it.
    for (int k = 0; k < 2; ++k) {
        if (lineSwitches_[k] || !values.GetString(name, kLineKeys[k], "").empty())
            write(name, kLineKeys[k], lineSwitches_[k] ? QStringLiteral("1") : QStringLiteral("0"));
    }
    // Set even when some writes above were only traced; the second switch alone decides the value.
    UseSecondMac.store(switches_[1] ? 1 : 0);
    // Write failures are only traced, so true follows whenever the checks and the slot search
    // pass.
    return true;
}

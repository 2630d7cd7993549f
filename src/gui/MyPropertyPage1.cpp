/*
 * Builds the communications page and moves its three settings between download.ini and its
 * controls. The first showEvent fills the port list from the COM names and device files and lists
 * the PC's IPv4 addresses. It then lays the stored values, or their defaults, over those lists.
 * Apply, called from the sheet's OK, checks the port text and tests every value for storability
 * before it writes the Serial and Net keys and hands the port name to SerialPortName.
 */
#include "MyPropertyPage1.h"

#include "MyOptions.h"
#include "StationBox.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "hmsg/Trace.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// Shown when Net/RTUIP is missing or empty.
constexpr const char* kDefaultRtuAddress = "192.168.100.128";
// Only displayed, in the disabled settings edit; this page never writes it.
constexpr const char* kLineSettings = "115200,8,N,1";
// The most device entries the port list takes, after COM1..COM8.
constexpr int kMaxDevices = 64;

QString FromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

// A failed write is only traced, so the remaining keys are still written and Apply still reports
// success.
void Write(CIniFile& ini, const char* section, const char* key, const QString& value)
{
    if (!ini.WriteString(section, key, value.toStdString()))
        Trace(std::string("download.ini: ") + section + "/" + key + " not written\n");
}

} // namespace

CMyPropertyPage1::CMyPropertyPage1(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("CMyPropertyPage1"));
    setAccessibleName(QStringLiteral("通讯"));
    setWindowTitle(QStringLiteral("通讯"));

    auto* serialGroup = new QGroupBox(QStringLiteral("PC串口配置"), this);
    serialGroup->setAccessibleName(QStringLiteral("PC串口配置"));
    auto* portLabel = new QLabel(QStringLiteral("串口:"), serialGroup);
    port_ = new QComboBox(serialGroup);
    port_->setObjectName(QStringLiteral("1000"));
    port_->setAccessibleName(QStringLiteral("串口"));
    port_->setEditable(true);
    port_->setInsertPolicy(QComboBox::NoInsert);
    // What is typed is what is stored: no completion from the list (192.168.1.1 would
    // otherwise become 192.168.1.10 on OK).
    port_->setCompleter(nullptr);
    port_->setMinimumContentsLength(14);
    portLabel->setBuddy(port_);
    auto* settingsLabel = new QLabel(QStringLiteral("设置:"), serialGroup);
    settings_ = new QLineEdit(serialGroup);
    settings_->setObjectName(QStringLiteral("1001"));
    settings_->setAccessibleName(QStringLiteral("设置"));
    settings_->setEnabled(false);
    settingsLabel->setBuddy(settings_);
    auto* serialGrid = new QGridLayout(serialGroup);
    serialGrid->addWidget(portLabel, 0, 0);
    serialGrid->addWidget(port_, 0, 1);
    serialGrid->addWidget(settingsLabel, 1, 0);
    serialGrid->addWidget(settings_, 1, 1);
    serialGrid->setColumnStretch(1, 1);

    auto* netGroup = new QGroupBox(QStringLiteral("网卡配置"), this);
    netGroup->setAccessibleName(QStringLiteral("网卡配置"));
    auto* pcLabel = new QLabel(QStringLiteral("计算机IP:"), netGroup);
    pcAddress_ = new QComboBox(netGroup);
    pcAddress_->setObjectName(QStringLiteral("1002"));
    pcAddress_->setAccessibleName(QStringLiteral("计算机IP"));
    pcAddress_->setEditable(true);
    pcAddress_->setInsertPolicy(QComboBox::NoInsert);
    pcAddress_->setCompleter(nullptr);
    pcAddress_->setMinimumContentsLength(15);
    pcLabel->setBuddy(pcAddress_);
    auto* rtuLabel = new QLabel(QStringLiteral("控制器IP:"), netGroup);
    rtuAddress_ = new QLineEdit(netGroup);
    rtuAddress_->setObjectName(QStringLiteral("1018"));
    rtuAddress_->setAccessibleName(QStringLiteral("控制器IP"));
    rtuLabel->setBuddy(rtuAddress_);
    auto* netGrid = new QGridLayout(netGroup);
    netGrid->addWidget(pcLabel, 0, 0);
    netGrid->addWidget(pcAddress_, 0, 1);
    netGrid->addWidget(rtuLabel, 1, 0);
    netGrid->addWidget(rtuAddress_, 1, 1);
    netGrid->setColumnStretch(1, 1);

    auto* column = new QVBoxLayout(this);
    column->addWidget(serialGroup);
    column->addWidget(netGroup);
    column->addStretch(1);
}

QStringList CMyPropertyPage1::PortChoices(const QString& devDir)
{
    QStringList choices;
    // The eight COM names come first, whether or not such ports exist.
    for (int i = 1; i <= 8; ++i)
        choices << QStringLiteral("COM%1").arg(i);
    const QDir dir(devDir);
    int devices = 0;
    for (const char* kind : {"ttyS", "ttyUSB", "ttyACM"}) {
        const QString prefix = QString::fromLatin1(kind);
        // Only names of the kind followed by a number, in number order.
        std::vector<std::pair<unsigned, QString>> found;
        const QStringList names =
            dir.entryList({prefix + QLatin1Char('*')}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            bool isNumber = false;
            // A name is kept only when the whole tail parses as a number and begins with a digit:
            // "ttyS12" gives 12, while "ttyS" alone or "ttyS12a" is dropped.
            const unsigned number = name.mid(prefix.size()).toUInt(&isNumber);
            if (isNumber && name.size() > prefix.size() && name.at(prefix.size()).isDigit())
                found.emplace_back(number, name);
        }
        // Pairs sort by number first, so ttyS2 comes before ttyS10; equal numbers such as ttyS1
        // and ttyS01 fall back to name order.
        std::sort(found.begin(), found.end());
        for (const auto& [number, name] : found) {
            // The count runs across all three kinds and is tested before it is incremented (0 to
            // 63 pass). So at most 64 device paths follow the COM names, and the 65th ends the
            // list at once.
            if (devices++ >= kMaxDevices)
                return choices;
            choices << dir.absoluteFilePath(name);
        }
    }
    return choices;
}

void CMyPropertyPage1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // shown_ is never cleared, so InitPage runs once per page object; later showings, such as
    // returning to this tab, keep whatever was typed.
    if (!shown_) {
        shown_ = true;
        InitPage();
    }
}

void CMyPropertyPage1::InitPage()
{
    // 1. The fields go to the controls.
    port_->clear();
    port_->addItems(PortChoices());
    port_->setEditText(portName_);
    // 2. The PC's own addresses.
    std::vector<std::string> addresses;
    LocalIPv4List(addresses);
    pcAddress_->clear();
    for (const std::string& address : addresses)
        pcAddress_->addItem(FromStd(address));
    // 3. The fixed line settings.
    settings_->setText(QString::fromLatin1(kLineSettings));
    // 4. to 6. The stored values, or their defaults.
    const CIniValues values = CIniFile(IniPath()).ReadAll();
    const std::string port = values.GetString("Serial", "Port", "");
    // A missing or empty Serial/Port shows COM1.
    port_->setEditText(FromStd(port.empty() ? "COM1" : port));
    const std::string pcAddress = values.GetString("Net", "PCIP", "");
    // A stored PC address wins even when it is not among the listed addresses. Without one, the
    // first listed address is shown, and with none the text is cleared.
    if (!pcAddress.empty())
        pcAddress_->setEditText(FromStd(pcAddress));
    else if (!addresses.empty())
        pcAddress_->setEditText(FromStd(addresses.front()));
    else
        pcAddress_->setEditText(QString());
    const std::string rtuAddress = values.GetString("Net", "RTUIP", "");
    rtuAddress_->setText(FromStd(rtuAddress.empty() ? kDefaultRtuAddress : rtuAddress));
}

bool CMyPropertyPage1::Apply()
{
    // Taken before the check, so a refused empty text also leaves portName_ empty.
    portName_ = port_->currentText();
    // Only a wholly empty text is refused; a text of spaces counts as a port name.
    if (portName_.isEmpty()) {
        ShowPage(this);
        port_->setFocus(Qt::OtherFocusReason);
        OpenStationBox(this, QStringLiteral("请选择串口"), false);
        return false;
    }
    // A text download.ini cannot hold is refused before anything is written.
    const std::pair<QWidget*, QString> texts[] = {
        {port_, portName_}, {pcAddress_, pcAddress_->currentText()}, {rtuAddress_, rtuAddress_->text()}};
    // Checked in the order port, PC address, RTU address; the first text that fails gets the focus
    // and the message, and nothing has been written yet.
    for (const auto& [control, text] : texts) {
        if (!Storable(text)) {
            ShowPage(this);
            control->setFocus(Qt::OtherFocusReason);
            OpenStationBox(this, StorableRefusal(), false);
            return false;
        }
    }
    CIniFile ini(IniPath());
    // SerialPortName receives the name even when the file write was only traced as failed.
    Write(ini, "Serial", "Port", portName_);
    SerialPortName.Set(portName_.toStdString());
    Write(ini, "Net", "PCIP", pcAddress_->currentText());
    Write(ini, "Net", "RTUIP", rtuAddress_->text());
    // True whatever the single writes did, which lets the sheet go on to the second page.
    return true;
}

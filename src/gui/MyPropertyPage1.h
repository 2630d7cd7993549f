// The options sheet's communications page ("通讯"): the serial port that leads to the board's
// console, the PC's own IP address and the controller's (RTU's). It reads download.ini when
// it is first shown and writes only when the sheet is confirmed (Apply).
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QLineEdit;

class CMyPropertyPage1 : public QWidget {
    Q_OBJECT

public:
    explicit CMyPropertyPage1(QWidget* parent = nullptr);

    // The sheet's OK: an empty port name is refused (false; the sheet then shows this page,
    // puts the focus on the port combo and says "请选择串口"); otherwise "Serial"/"Port",
    // "Net"/"PCIP" and "Net"/"RTUIP" are written as they stand and SerialPortName follows.
    bool Apply();
    // True once the page has been shown during this opening of the sheet.
    bool WasShown() const { return shown_; }

    // The port combo's list: "COM1".."COM8", then the serial devices found in devDir
    // (ttyS*, ttyUSB*, ttyACM*, each kind in number order) as full device paths.
    static QStringList PortChoices(const QString& devDir = QStringLiteral("/dev"));

    QComboBox* PortCombo() const { return port_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Showing the page, once per opening of the sheet.
    void InitPage();

    QString portName_; // the port combo's text, taken when the sheet is confirmed
    QComboBox* port_;
    QLineEdit* settings_;
    QComboBox* pcAddress_;
    QLineEdit* rtuAddress_;
    bool shown_ = false;
};

// The options sheet's download-plans page ("文件"): picks or names a plan of download.ini, the
// path of each image, the two MAC addresses with their checks against the register, the
// kernel command line and the second-MAC switch, and the plan's two line switches: read-back
// of every image written (verify) and the next MAC addresses by themselves (automac). Confirming the sheet saves the plan on show
// under its name, registers the name in the first free of the 40 slots when it is new, and
// makes it the current plan (Apply).
#pragma once

#include <QFutureWatcher>
#include <QString>
#include <QWidget>

#include <array>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

class CMyPropertyPage2 : public QWidget {
    Q_OBJECT

public:
    // The verdict on one MAC address, with the register's messages on the way to it.
    struct MacVerdict {
        bool usable = false;
        std::vector<std::string> messages;
    };

    // The image entries in the order the page shows them.
    static constexpr int kImages = 6;

    explicit CMyPropertyPage2(QWidget* parent = nullptr);

    // The sheet's OK (only when the page was shown): false when refused (no plan name, or a
    // new name with all 40 slots taken), with nothing of the page written.
    bool Apply();
    bool WasShown() const { return shown_; }

    // Loads the plan named name into the page (nothing when name is empty); the plan name
    // and the two switches keep what is on show.
    void LoadPlan(const QString& name);

    // The text stored for a file chosen by browsing: a file below programDir is relative to
    // it, in the station's form (bin\loader.bin); any other path stays whole.
    static QString StoredPath(const QString& chosen, const QString& programDir);
    // The check of a button: address well formed, not in the register (which must be
    // readable), and not the other address (in any spelling). Runs off the GUI thread.
    static MacVerdict JudgeMac(const std::string& address, const std::string& other);

    // The verdict labels' texts.
    static QString UsableText() { return QStringLiteral("可用"); }
    static QString UnusableText() { return QStringLiteral("不可用"); }
    // The plan keys of the line switches, as their boxes are named (object names).
    static constexpr const char* kLineKeys[2] = {"verify", "automac"};

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void InitPage();
    void FieldsToControls();
    void ControlsToFields();
    void Browse(int image);
    void CheckMac(int which);
    void MacChecked();

    // Fields, exchanged with the controls.
    QString planName_;
    QString desc_;
    std::array<QString, kImages> images_;
    std::array<QString, 2> macs_;
    std::array<QString, 2> verdicts_;
    QString bootargs_;
    std::array<bool, 2> switches_{true, true};
    // The plan's keys verify and automac, in that order (kLineKeys); off when missing.
    std::array<bool, 2> lineSwitches_{false, false};

    QComboBox* plan_;
    QLineEdit* descEdit_;
    std::array<QLineEdit*, kImages> imageEdits_{};
    std::array<QPushButton*, kImages> browseButtons_{};
    std::array<QCheckBox*, 2> switchBoxes_{};
    std::array<QLineEdit*, 2> macEdits_{};
    std::array<QLabel*, 2> verdictLabels_{};
    std::array<QPushButton*, 2> checkButtons_{};
    std::array<QCheckBox*, 2> lineBoxes_{};
    QPlainTextEdit* bootargsEdit_;
    QTimer* selectTimer_;
    QFutureWatcher<MacVerdict>* macWatcher_;
    int checking_ = -1;          // the address whose check runs, or -1
    std::string checkedAddress_; // its text when the check began
    bool shown_ = false;
};

// The progress pane: a progress bar that places itself inside a status-bar pane, to the right
// of a message text it writes into that pane. It has no window until Create; until then
// SetText only keeps the message and every other operation does nothing.
#pragma once

#include <QProgressBar>
#include <QString>

class QLabel;
class QStatusBar;

class CProgressBar : public QProgressBar {
    Q_OBJECT

public:
    // A placement in status-bar coordinates; right and bottom are exclusive.
    struct Placement {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
        bool operator==(const Placement&) const = default;
    };

    explicit CProgressBar(QWidget* parent = nullptr);
    ~CProgressBar() override;

    // Creates the bar in pane `pane` of statusBar (the pane widget named "pane<N>"): message
    // at the left, the bar over size percent of the room right of it, range 0..maximum.
    bool Create(QStatusBar* statusBar, const QString& message, int size, int maximum, bool smooth,
                int pane);
    bool HasWindow() const { return created_; }
    // message = text, then Resize.
    void SetText(const QString& text);
    // Shows the bar and sets its position; the previous position (0 without a window).
    int SetPos(int pos);
    // Hides the bar and gives the pane its text back ("就绪" in pane 0).
    void Clear();
    // Writes the message into the pane and fits the bar into the room right of it.
    bool Resize();
    // The status bar the bar lives in (none while it has no window, or while that status
    // bar is being destroyed).
    QStatusBar* GetStatusBar() const;

    QString Message() const { return message_; }
    Placement LastPlacement() const { return last_; }
    // The placement rule on a pane rectangle: the text's width w and one space's width
    // (measured with the status bar's font), the bar's share in percent.
    static Placement Place(const Placement& pane, bool hasMessage, int textWidth, int spaceWidth,
                           int size);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* Pane() const;

    bool created_ = false;
    int size_ = 100;
    int pane_ = 0;
    QString message_;
    QString savedPaneText_;
    Placement last_;
};

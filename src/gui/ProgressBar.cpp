/*
 * Drives a progress bar laid over one label of a status bar, found as "pane<N>". Create reparents
 * the bar into the status bar, remembers the label's text and filters the label's resize and move
 * events. Every change to the pane then refits the bar through Resize, which also writes the
 * message into the label. Place is the pure geometry rule that Resize applies. Clear hides the bar
 * and restores the label, and the destructor runs it too.
 */
#include "ProgressBar.h"

#include "hmsg/StringTable.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QStatusBar>

// Starts hidden with no text, so nothing shows until Create and SetPos.
CProgressBar::CProgressBar(QWidget* parent) : QProgressBar(parent)
{
    hide();
    setTextVisible(false);
    setAccessibleName(QStringLiteral("进度"));
}

CProgressBar::~CProgressBar()
{
    Clear();
}

QStatusBar* CProgressBar::GetStatusBar() const
{
    // The parent is a QStatusBar only after Create; the cast gives null when the parent is any
    // other kind of widget.
    return created_ ? qobject_cast<QStatusBar*>(parentWidget()) : nullptr;
}

QLabel* CProgressBar::Pane() const
{
    QStatusBar* bar = GetStatusBar();
    if (bar == nullptr)
        return nullptr;
    return bar->findChild<QLabel*>(QStringLiteral("pane%1").arg(pane_), Qt::FindDirectChildrenOnly);
}

bool CProgressBar::Create(QStatusBar* statusBar, const QString& message, int size, int maximum,
                          bool smooth, int pane)
{
    // A second Create on the same bar is refused rather than moving the bar to another pane.
    if (statusBar == nullptr || created_)
        return false;
    auto* label = statusBar->findChild<QLabel*>(QStringLiteral("pane%1").arg(pane),
                                                Qt::FindDirectChildrenOnly);
    if (label == nullptr)
        return false;
    pane_ = pane;
    setParent(statusBar);
    // A smooth bar is the style's own; a segmented one is not offered by every style.
    Q_UNUSED(smooth);
    setRange(0, maximum);
    setValue(0);
    message_ = message;
    size_ = size;
    // Kept so Clear can put back the label's own text for any pane but 0.
    savedPaneText_ = label->text();
    label->installEventFilter(this);
    created_ = true;
    show();
    // Raised above the label so the bar paints over the pane it sits in.
    raise();
    Resize();
    return true;
}

void CProgressBar::SetText(const QString& text)
{
    message_ = text;
    Resize();
}

int CProgressBar::SetPos(int pos)
{
    if (!created_)
        return 0;
    // Shown again here because Clear hides the bar but leaves it created.
    show();
    const int previous = value();
    setValue(pos);
    return previous;
}

void CProgressBar::Clear()
{
    if (!created_)
        return;
    hide();
    if (QLabel* label = Pane()) {
        const auto idle = LoadStationString(57345);
        // Pane 0 gets the station string, or empty text when that string cannot be loaded; other
        // panes get their saved text.
        label->setText(pane_ == 0 ? QString::fromStdString(idle.value_or("")) : savedPaneText_);
        label->repaint();
    }
}

CProgressBar::Placement CProgressBar::Place(const Placement& pane, bool hasMessage, int textWidth,
                                            int spaceWidth, int size)
{
    Placement r = pane;
    // Example: a pane from 0 to 200 and 0 to 20, text 50 wide, a space 4 wide, size 50. Then m is
    // 8 and left becomes 0+50+16=66. Right becomes 200-134*50/100=133. d is 2, so top is 2 and
    // bottom 18.
    const int m = 2 * spaceWidth;
    if (hasMessage)
        r.left = r.left + textWidth + 2 * m;
    r.right = r.right - (r.right - r.left) * (100 - size) / 100;
    // Keeps the width from going negative when the text fills the pane.
    if (r.right < r.left)
        r.right = r.left;
    const int d = (r.bottom - r.top) / 10;
    r.top += d;
    r.bottom -= d;
    return r;
}

bool CProgressBar::Resize()
{
    QStatusBar* bar = GetStatusBar();
    QLabel* label = Pane();
    if (!created_ || bar == nullptr || label == nullptr)
        return false;
    // A hidden bar leaves the label's text alone, so the text restored by Clear survives later
    // calls.
    if (isVisible()) {
        label->setText(message_);
        label->repaint();
    }
    const QFontMetrics metrics(bar->font());
    const QRect g = label->geometry();
    const Placement pane{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    const Placement r = Place(pane, !message_.isEmpty(), metrics.horizontalAdvance(message_),
                              metrics.horizontalAdvance(QLatin1Char(' ')), size_);
    // Skips setGeometry when the placement has not changed.
    if (r != last_) {
        setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
        last_ = r;
    }
    return true;
}

bool CProgressBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Pane() && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        Resize();
    // The label's events are never consumed; the label still resizes and moves normally.
    return QProgressBar::eventFilter(watched, event);
}

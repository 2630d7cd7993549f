/*
 * Draws the toolbar pictures and the application icon with QPainter at run time, each on a
 * transparent pixmap from Blank. ToolbarPicture picks a picture by command number. ApplicationIcon
 * draws one picture at three sizes on a 16-unit grid scaled to each size.
 */
#include "ToolbarPictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

constexpr int kWidth = 16;
constexpr int kHeight = 15;

// A new QPixmap has undefined contents, so the fill is needed for the unpainted pixels to stay
// transparent.
QPixmap Blank(int w, int h)
{
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A green arrow pointing down onto a flash chip.
QPixmap StartDownload()
{
    QPixmap pixmap = Blank(kWidth, kHeight);
    QPainter p(&pixmap);
    p.setPen(QColor(0x30, 0x30, 0x30));
    p.setBrush(QColor(0x50, 0x50, 0x58));
    p.drawRect(2, 11, 11, 2);
    QPainterPath arrow;
    arrow.moveTo(6, 1);
    arrow.lineTo(10, 1);
    arrow.lineTo(10, 5);
    arrow.lineTo(13, 5);
    // The arrow's tip at y 10 sits just above the chip, whose top edge is at y 11.
    arrow.lineTo(8, 10);
    arrow.lineTo(3, 5);
    arrow.lineTo(6, 5);
    arrow.closeSubpath();
    p.setPen(QColor(0x10, 0x60, 0x10));
    p.setBrush(QColor(0x30, 0xB0, 0x30));
    p.drawPath(arrow);
    return pixmap;
}

// A red octagon with a white bar: stop.
QPixmap StopDownload()
{
    QPixmap pixmap = Blank(kWidth, kHeight);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF octagon[] = {{5, 1}, {10, 1}, {14, 5}, {14, 10}, {10, 14}, {5, 14}, {1, 10}, {1, 5}};
    p.setPen(QColor(0x80, 0x10, 0x10));
    p.setBrush(QColor(0xD0, 0x20, 0x20));
    p.drawPolygon(octagon, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // With no pen the bar is exactly 7 by 3 pixels, x 4 to 10 and y 6 to 8, centred on the
    // octagon's middle at 7.5 both ways.
    p.drawRect(4, 6, 7, 3);
    return pixmap;
}

// A serial plug (a trapezoid with pins) crossed out.
QPixmap ClosePort()
{
    QPixmap pixmap = Blank(kWidth, kHeight);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF plug[] = {{1, 3}, {14, 3}, {12, 10}, {3, 10}};
    p.setPen(QColor(0x20, 0x30, 0x60));
    p.setBrush(QColor(0x60, 0x80, 0xC0));
    p.drawPolygon(plug, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The upper row gets five one-pixel pins at odd x from 3 to 11; the lower row gets four at
    // even x from 4 to 10.
    for (int x = 3; x <= 11; x += 2)
        p.drawRect(x, 5, 1, 1);
    for (int x = 4; x <= 10; x += 2)
        p.drawRect(x, 7, 1, 1);
    p.setPen(QPen(QColor(0xC0, 0x10, 0x10), 1.6));
    // The half-pixel y centres the 1.6-pixel line on row 12, below the plug's bottom edge at y 10.
    p.drawLine(QPointF(3, 12.5), QPointF(13, 12.5));
    return pixmap;
}

} // namespace

QIcon ToolbarPicture(int command)
{
    switch (command) {
    case 32773: return QIcon(StartDownload());
    case 32774: return QIcon(StopDownload());
    case 32775: return QIcon(ClosePort());
    default: return {};
    }
}

QIcon ApplicationIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 48}) {
        QPixmap pixmap = Blank(size, size);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // u is pixels per grid unit: 1 at size 16, 2 at 32 and 3 at 48. At size 48 the board
        // becomes the rectangle at 3, 21, 42 wide and 24 high.
        const qreal u = size / 16.0;
        p.setPen(QPen(QColor(0x10, 0x40, 0x20), u));
        p.setBrush(QColor(0x20, 0x80, 0x40));
        p.drawRoundedRect(QRectF(1 * u, 7 * u, 14 * u, 8 * u), 1.5 * u, 1.5 * u);
        p.setBrush(QColor(0x20, 0x20, 0x20));
        p.drawRect(QRectF(5 * u, 9 * u, 6 * u, 4 * u));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xF0, 0xA0, 0x10));
        const QPointF arrow[] = {{6 * u, 0}, {10 * u, 0}, {10 * u, 3 * u}, {12 * u, 3 * u},
                                 {8 * u, 7 * u}, {4 * u, 3 * u}, {6 * u, 3 * u}};
        p.drawPolygon(arrow, 7);
        // The painter is ended before the pixmap goes to the icon, because the pixmap is still its
        // paint device until then.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace Kestrune {

// The line-drawn icons of the tray card's rows.
enum class PopoverGlyph {
    area,
    window,
    screen,
    scroll,
    copyText,
    activeWindow,
    repeatArea,
    openFile,
    clipboard,
    delay,
    settings,
    permission,
    quit,
    tick,
    update,
    record,
    recordGIF,
    recent,
};

// Strokes the glyph in an 18 by 18 box at the rectangle's corner, line width 1.5, butt caps and
// miter joins, then fills its dots: in `accent` for update, record and GIF while live, else in
// `color`.
void drawPopoverGlyph(QPainter& painter, PopoverGlyph glyph, const QRectF& rect, const QColor& color, bool live,
                      const QColor& accent);

} // namespace Kestrune

#pragma once
// For x11 tests: a window of this process, outside the window manager's control, showing a picture
// in which every pixel of the screen has its own colour, so that a crop read from the wrong place
// (off by one pixel, or from the other monitor) differs from the right one.
#include "tests/support/ScreenGrab.h"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QRect>
#include <QWidget>

#include <cstdint>

namespace KestruneTest {

// The colour the pattern gives the root-window pixel (x, y), as 0xRRGGBB: red and green the low
// bytes of x and y, blue their high bits (distinct on screens up to 4096 pixels a side).
inline std::uint32_t patternColour(int x, int y)
{
    const std::uint32_t blue = (std::uint32_t(x >> 8) & 0xf) << 4 | (std::uint32_t(y >> 8) & 0xf);
    return std::uint32_t(x & 0xff) << 16 | std::uint32_t(y & 0xff) << 8 | blue;
}

class PatternWindow : public QWidget {
public:
    // Covers `geometry` (root-window pixels) with the pattern, above every other window.
    explicit PatternWindow(const QRect& geometry)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint)
        , m_picture(geometry.size(), QImage::Format_RGB32)
    {
        for (int y = 0; y < m_picture.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(m_picture.scanLine(y));
            for (int x = 0; x < m_picture.width(); ++x) {
                row[x] = 0xff000000u | patternColour(geometry.x() + x, geometry.y() + y);
            }
        }
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(geometry);
        show();
        raise();
    }

    // Whether the screen shows the pattern at the window's four corners.
    bool shown() const
    {
        const QRect area = geometry();
        for (const QPoint& corner : {area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight()}) {
            const QImage pixel = screenAt(QRect(corner, QSize(1, 1)));
            if (pixel.isNull() || (pixel.pixel(0, 0) & 0xffffffu) != patternColour(corner.x(), corner.y())) {
                return false;
            }
        }
        return true;
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.drawImage(event->rect(), m_picture, event->rect());
    }

private:
    QImage m_picture;
};

// How many pixels of `image` (anything QImage converts to RGB32) differ from the pattern of the
// root-window rectangle whose top-left corner is `origin`.
inline qint64 pixelsOffPattern(const QImage& image, const QPoint& origin)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    qint64 count = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            count += (row[x] & 0xffffffu) != patternColour(origin.x() + x, origin.y() + y) ? 1 : 0;
        }
    }
    return count;
}

} // namespace KestruneTest

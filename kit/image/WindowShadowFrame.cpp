/*
 * Locates a window inside a captured image by scanning its alpha once, growing one box around
 * pixels with any alpha and another around the fully opaque ones. The opaque box must match the
 * expected window size, otherwise no placement is returned. The outer box is kept in image pixels
 * and the inner one relative to it. From that pair the screen rectangle and the shadow's margin
 * are derived by dividing by the pixels per point.
 */
#include "kit/image/WindowShadowFrame.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace KestruneKit::WindowShadowFrame {

namespace {

// Minimum and maximum column and row of the pixels seen so far.
struct Box {
    // The maxima start below the minima, which marks the box as empty; the first included pixel
    // replaces all four values.
    qint64 minX = 0;
    qint64 minY = 0;
    qint64 maxX = -1;
    qint64 maxY = -1;

    bool isEmpty() const { return maxX < minX; }

    void include(qint64 x, qint64 y)
    {
        if (isEmpty()) {
            minX = maxX = x;
            minY = maxY = y;
            return;
        }
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }

    // Both ends are inclusive, hence the + 1: columns 3 to 7 are 5 wide.
    QRectF rect() const { return QRectF(minX, minY, maxX - minX + 1, maxY - minY + 1); }
};

} // namespace

std::optional<Placement> placement(const QImage& image, qint64 windowWidth, qint64 windowHeight)
{
    const qint64 w = image.width();
    const qint64 h = image.height();
    if (windowWidth < 1 || windowHeight < 1 || w < 1 || h < 1) {
        return std::nullopt;
    }
    // Only alpha matters, and converting keeps it exactly as stored (premultiplying never changes
    // alpha), so one byte per pixel is all the scan reads.
    const QImage alpha = image.convertToFormat(QImage::Format_Alpha8);
    if (alpha.isNull()) {
        return std::nullopt;
    }
    Box visible;
    Box opaque;
    for (qint64 y = 0; y < h; ++y) {
        const uchar* row = alpha.constScanLine(int(y));
        for (qint64 x = 0; x < w; ++x) {
            const uchar a = row[x];
            if (a > 0) {
                visible.include(x, y);
                if (a == 255) {
                    opaque.include(x, y);
                }
            }
        }
    }
    if (visible.isEmpty() || opaque.isEmpty()) {
        return std::nullopt;
    }
    const QRectF window = opaque.rect();
    const qint64 opaqueWidth = opaque.maxX - opaque.minX + 1;
    const qint64 opaqueHeight = opaque.maxY - opaque.minY + 1;
    // For an expected width of 800, opaque widths 799 to 801 pass and 802 gives no placement.
    if (std::llabs(opaqueWidth - windowWidth) > 1 || std::llabs(opaqueHeight - windowHeight) > 1) {
        return std::nullopt;
    }
    const QRectF crop = visible.rect();
    return Placement{crop, window.translated(-crop.x(), -crop.y())};
}

QRectF Placement::shadowedFrame(const QRectF& windowFrame, double scale) const
{
    const QRectF frame = windowFrame.normalized();
    // The window's offset inside the crop is the shadow's thickness: with window.x() = 40, scale 2
    // and a frame starting at 100, the result starts at 80.
    return QRectF(frame.left() - window.x() / scale, frame.top() - window.y() / scale,
                  crop.width() / scale, crop.height() / scale);
}

Margin Placement::margin(double scale) const
{
    return Margin{
        .top = window.top() / scale,
        .left = window.left() / scale,
        .bottom = (crop.height() - (window.y() + window.height())) / scale,
        .right = (crop.width() - (window.x() + window.width())) / scale,
    };
}

bool Margin::fits(QSizeF size) const
{
    const bool usable = std::isfinite(top) && std::isfinite(left) && std::isfinite(bottom) && std::isfinite(right)
        && top >= 0 && left >= 0 && bottom >= 0 && right >= 0;
    // The comparison is strict because sides that add up to the whole size leave nothing for the
    // window.
    return usable && size.width() > left + right && size.height() > top + bottom;
}

} // namespace KestruneKit::WindowShadowFrame

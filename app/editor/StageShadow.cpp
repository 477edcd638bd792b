/*
 * Draws a blurred rounded-rectangle shadow in nine slices: tile() renders one small square picture
 * of the shadow, and paint() stretches its middle strips to the size asked for. Tiles stay in a
 * map under rounded values, so a repeated radius, colour and ratio finds the finished picture.
 * tile() returns a reference into that map and a later call may empty it, so a caller must be done
 * with one tile before asking for the next.
 */
#include "app/editor/StageShadow.h"

#include "kit/image/ShadowBlur.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace {

// Keys are kept to a hundredth of a point so that one zoom level reuses one tile.
long keyed(double value)
{
    return std::lround(value * 100);
}

} // namespace

const StageShadow::Tile& StageShadow::tile(double blur, double cornerRadius, const QColor& color, double pixelRatio)
{
    const Key key{keyed(blur), keyed(cornerRadius), color.rgba(), keyed(pixelRatio)};
    if (const auto found = m_tiles.find(key); found != m_tiles.end()) {
        return found->second;
    }
    if (m_tiles.size() >= 16) {
        // Zooming walks through many radii; only the last few matter.
        m_tiles.clear();
    }
    ++m_blurCount;
    const double sigma = std::max(0.0, blur / 2 * pixelRatio);
    const int reach = int(std::ceil(3 * sigma)) + 1;
    const int corner = int(std::ceil(std::max(0.0, cornerRadius * pixelRatio)));
    // The straight run starts one pixel past the corner and the blur's reach, which leaves a flat
    // middle of two pixels to stretch. With blur 25, radius 0 and ratio 2, sigma is 25, reach 76,
    // core 77, the shape 156 and the tile 308 pixels wide; two margins of 153 leave 2.
    const int core = corner + reach + 1;
    const int shapeSide = 2 * core + 2;
    const int side = shapeSide + 2 * reach;

    QPainterPath shape;
    shape.addRoundedRect(QRectF(reach, reach, shapeSide, shapeSide), cornerRadius * pixelRatio,
                         cornerRadius * pixelRatio);
    QImage mask;
    if (sigma > 0) {
        mask = KestruneKit::ShadowBlur::blurredMask(shape, 0, QRect(0, 0, side, side), sigma);
    } else {
        mask = QImage(side, side, QImage::Format_Alpha8);
        mask.fill(0);
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.fillPath(shape, Qt::black);
    }
    Tile made;
    made.image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    made.image.fill(Qt::transparent);
    if (!mask.isNull()) {
        QPainter painter(&made.image);
        // An alpha mask drawn in source-in takes the colour where the mask covers.
        painter.drawImage(0, 0, mask);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(made.image.rect(), color);
    }
    // Set after painting, because the steps above count in device pixels.
    made.image.setDevicePixelRatio(pixelRatio);
    made.margin = (reach + core) / pixelRatio;
    made.reach = reach / pixelRatio;
    return m_tiles.emplace(key, std::move(made)).first->second;
}

void StageShadow::paint(QPainter& painter, const QRectF& shape, double blur, double cornerRadius, QPointF offset,
                        const QColor& color, double opacity, double pixelRatio)
{
    // The negated test also stops a NaN opacity.
    if (shape.isEmpty() || !(opacity > 0)) {
        return;
    }
    const Tile& made = tile(blur, cornerRadius, color, pixelRatio);
    if (made.image.isNull()) {
        return;
    }
    const QRectF target = shape.translated(offset).adjusted(-made.reach, -made.reach, made.reach, made.reach);
    const double sourceSide = made.image.width();
    const double sourceMargin = made.margin * pixelRatio;
    // Where a side is shorter than two margins, both margins shrink to half of it.
    const double marginX = std::min(made.margin, target.width() / 2);
    const double marginY = std::min(made.margin, target.height() / 2);
    const double xs[] = {target.left(), target.left() + marginX, target.right() - marginX, target.right()};
    const double ys[] = {target.top(), target.top() + marginY, target.bottom() - marginY, target.bottom()};
    // Source positions are in device pixels and serve both axes, because the tile is square. They
    // stay whole when the target margins shrink, so the corners of a small shadow are squeezed
    // rather than cut.
    const double sx[] = {0, sourceMargin, sourceSide - sourceMargin, sourceSide};

    painter.save();
    painter.setOpacity(painter.opacity() * opacity);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const QRectF to(QPointF(xs[column], ys[row]), QPointF(xs[column + 1], ys[row + 1]));
            // The middle strip is empty when two margins fill the side.
            if (to.width() <= 0 || to.height() <= 0) {
                continue;
            }
            const QRectF from(QPointF(sx[column], sx[row]), QPointF(sx[column + 1], sx[row + 1]));
            painter.drawImage(to, made.image, from);
        }
    }
    painter.restore();
}

} // namespace Kestrune

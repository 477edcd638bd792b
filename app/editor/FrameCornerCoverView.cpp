/*
 * Paints a cover's ground and shadow through its sliver mask, one visible piece at a time. For
 * each piece, paintEvent() draws the mask smoothly into one image and the content into another of
 * the same size, cuts the second by the first's alpha and puts the result on the widget. All of it
 * happens in view coordinates, so the parts' frames are shifted by the cover's frame.
 */
#include "app/editor/FrameCornerCoverView.h"

#include "app/editor/StageCanvasView.h"

#include <QPaintEvent>
#include <QPainter>

namespace Kestrune {

QPainterPath FrameCornerCoverLayer::RoundedRect::path() const
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

FrameCornerCoverLayer::FrameCornerCoverLayer()
{
    // The cover is cut by its slivers, not by its bounds; its shadow is black.
    masksToBounds = false;
    shadowLayer.shadowColor = Qt::black;
    slivers.fillRule = Qt::OddEvenFill;
}

FrameCornerCoverView::FrameCornerCoverView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void FrameCornerCoverView::paintEvent(QPaintEvent* event)
{
    const FrameCornerCoverLayer& cover = m_cover;
    const QPointF origin = cover.frame.topLeft();
    // The path is relative to the slivers' frame and that to the cover's, so both offsets count:
    // 40 and 5 put path point 0 at 45.
    QPainterPath mask = cover.slivers.path.translated(origin + cover.slivers.frame.topLeft());
    mask.setFillRule(cover.slivers.fillRule);
    QPainterPath exposed;
    exposed.addRect(QRectF(event->rect()));
    const double ratio = devicePixelRatioF();

    QPainter painter(this);
    // A clip path is not antialiased: each visible piece of the mask is painted into a small tile
    // whose alpha is then cut by the mask drawn smoothly.
    for (const QPolygonF& piece : mask.intersected(exposed).toSubpathPolygons()) {
        // Rounded outwards and grown by one point to leave room for the soft edge: a piece from
        // 10.4 to 18.2 gets a tile from 9 to 20.
        const QRect area = piece.boundingRect().toAlignedRect().adjusted(-1, -1, 1, 1).intersected(event->rect());
        if (area.isEmpty()) {
            continue;
        }
        // At a ratio of 2, 11 points become 22 pixels; the ratio set on the image lets its painter
        // keep counting in points.
        const QSize pixels = (QSizeF(area.size()) * ratio).toSize();
        QImage cut(pixels, QImage::Format_ARGB32_Premultiplied);
        cut.setDevicePixelRatio(ratio);
        cut.fill(Qt::transparent);
        {
            QPainter shape(&cut);
            shape.setRenderHint(QPainter::Antialiasing);
            shape.translate(-QPointF(area.topLeft()));
            shape.fillPath(mask, Qt::black);
        }
        QImage tile(pixels, QImage::Format_ARGB32_Premultiplied);
        tile.setDevicePixelRatio(ratio);
        tile.fill(Qt::transparent);
        {
            QPainter content(&tile);
            content.translate(-QPointF(area.topLeft()));
            const QRectF fillFrame = cover.fillLayer.frame.translated(origin);
            if (cover.fillLayer.backgroundColor.isValid() && cover.fillLayer.backgroundColor.alpha() > 0) {
                content.fillRect(fillFrame.intersected(QRectF(area)), cover.fillLayer.backgroundColor);
            }
            if (cover.fillLayer.contents) {
                content.setRenderHint(QPainter::SmoothPixmapTransform);
                StageCanvasView::drawExposed(content, fillFrame, *cover.fillLayer.contents, QRectF(area));
            }
            const FrameCornerCoverLayer::ShadowLayer& shadow = cover.shadowLayer;
            if (shadow.shadowPath) {
                m_shadows.paint(content, shadow.shadowPath->rect.translated(origin + shadow.frame.topLeft()),
                                shadow.shadowRadius, shadow.shadowPath->radius, shadow.shadowOffset,
                                shadow.shadowColor, shadow.shadowOpacity, ratio);
            }
            // Both images start at the tile's corner, so the shift must go before the mask is
            // drawn at 0, 0. Where the mask is half opaque, half of the content's opacity remains.
            content.resetTransform();
            content.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            content.drawImage(QPointF(0, 0), cut);
        }
        painter.drawImage(QPointF(area.topLeft()), tile);
    }
}

} // namespace Kestrune

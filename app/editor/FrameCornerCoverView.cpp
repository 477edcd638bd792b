#include "app/editor/FrameCornerCoverView.h"

#include <QPaintEvent>
#include <QPainter>

namespace Kestrune {

namespace {

// Draws the part of an image stretched over a target that falls in the area, so a capture
// magnified far beyond the view is never scaled whole.
void drawStretched(QPainter& painter, const QRectF& target, const QImage& image, const QRectF& area)
{
    const QRectF shown = target.intersected(area);
    if (shown.isEmpty() || target.isEmpty() || image.isNull()) {
        return;
    }
    const double sx = image.width() / target.width();
    const double sy = image.height() / target.height();
    const QRectF source((shown.left() - target.left()) * sx, (shown.top() - target.top()) * sy, shown.width() * sx,
                        shown.height() * sy);
    painter.drawImage(shown, image, source);
}

} // namespace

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
    QPainterPath mask = cover.slivers.path.translated(origin + cover.slivers.frame.topLeft());
    mask.setFillRule(cover.slivers.fillRule);
    QPainterPath exposed;
    exposed.addRect(QRectF(event->rect()));
    const double ratio = devicePixelRatioF();

    QPainter painter(this);
    // A clip path is not antialiased: each visible piece of the mask is painted into a small tile
    // whose alpha is then cut by the mask drawn smoothly.
    for (const QPolygonF& piece : mask.intersected(exposed).toSubpathPolygons()) {
        const QRect area = piece.boundingRect().toAlignedRect().adjusted(-1, -1, 1, 1).intersected(event->rect());
        if (area.isEmpty()) {
            continue;
        }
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
                drawStretched(content, fillFrame, *cover.fillLayer.contents, QRectF(area));
            }
            const FrameCornerCoverLayer::ShadowLayer& shadow = cover.shadowLayer;
            if (shadow.shadowPath) {
                m_shadows.paint(content, shadow.shadowPath->rect.translated(origin + shadow.frame.topLeft()),
                                shadow.shadowRadius, shadow.shadowPath->radius, shadow.shadowOffset,
                                shadow.shadowColor, shadow.shadowOpacity, ratio);
            }
            content.resetTransform();
            content.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            content.drawImage(QPointF(0, 0), cut);
        }
        painter.drawImage(QPointF(area.topLeft()), tile);
    }
}

} // namespace Kestrune

/*
 * Keeps a cached picture and redraws as little of it as a scroll allows. Two marks steer this: a
 * flag for the whole picture and a region of stale pixels, which stays empty while the flag is
 * set. Moving the frame shifts pixels and records strips; drawing waits until the contents are
 * asked for, when the canvas paints the marks.
 */
#include "app/editor/AnnotationOverlayLayer.h"

#include "app/editor/StageCanvasView.h"
#include "kit/image/InstrumentRender.h"

#include <QPainter>

#include <cmath>
#include <utility>

namespace Kestrune {

AnnotationOverlayLayer::AnnotationOverlayLayer(StageCanvasView* canvas)
    : m_canvas(canvas)
{
}

void AnnotationOverlayLayer::moveFrame(const QRectF& frame)
{
    // The picture moves against the frame: at scale 0.5, a frame 10 units further right gives
    // delta 5 and by -5, so a picture 100 wide has columns 95 to 99 uncovered. A shift by part of
    // a pixel cannot reuse the pixels and marks the whole.
    const QPointF delta = (frame.topLeft() - m_frame.topLeft()) * m_contentsScale;
    const QPoint by(-int(std::lround(delta.x())), -int(std::lround(delta.y())));
    const bool whole = std::abs(delta.x() + by.x()) < 1e-6 && std::abs(delta.y() + by.y()) < 1e-6;
    const bool movable = !m_needsDisplay && !m_contents.isNull() && frame.size() == m_frame.size() && whole
        && std::abs(by.x()) < m_contents.width() && std::abs(by.y()) < m_contents.height();
    m_frame = frame;
    if (!movable) {
        setNeedsDisplay();
        return;
    }
    StageCanvasView::shiftPixels(m_contents, by);
    const QRect all = m_contents.rect();
    // Strips still waiting from earlier moves travel with the pixels, so several scrolls before
    // one drawing add up.
    m_dirty = m_dirty.translated(by).intersected(all).united(QRegion(all).subtracted(all.translated(by)));
}

void AnnotationOverlayLayer::drawMarks(const QRegion* only)
{
    if (!m_canvas) {
        return;
    }
    QPainter painter(&m_contents);
    if (only != nullptr) {
        // The clip is set before scaling because the region is in picture pixels. Old pixels are
        // cleared first, or translucent edges would be painted twice.
        painter.setClipRegion(*only);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(only->boundingRect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.scale(m_contentsScale, m_contentsScale);
    m_canvas->drawAnnotations(painter, *this);
}

const QImage& AnnotationOverlayLayer::contents()
{
    if (!m_needsDisplay) {
        if (!m_dirty.isEmpty()) {
            ++m_partialDisplayCount;
            const QRegion strips = std::exchange(m_dirty, QRegion());
            drawMarks(&strips);
        }
        return m_contents;
    }
    m_needsDisplay = false;
    ++m_displayCount;
    // Taking off 0.001 keeps rounding noise from adding a pixel: 100.0004 gives 100, while 100.3
    // gives 101.
    const int width = std::max(0, int(std::ceil(m_frame.width() * m_contentsScale - 0.001)));
    const int height = std::max(0, int(std::ceil(m_frame.height() * m_contentsScale - 0.001)));
    if (m_contents.size() != QSize(width, height)) {
        m_contents = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
        // Annotation text is measured at the kit's resolution; the picture must carry it too.
        const int dotsPerMeter = int(std::lround(KestruneKit::InstrumentRender::textDotsPerInch / 0.0254));
        m_contents.setDotsPerMeterX(dotsPerMeter);
        m_contents.setDotsPerMeterY(dotsPerMeter);
    }
    if (m_contents.isNull()) {
        return m_contents;
    }
    m_contents.fill(Qt::transparent);
    drawMarks(nullptr);
    return m_contents;
}

} // namespace Kestrune

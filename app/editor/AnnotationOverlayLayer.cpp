#include "app/editor/AnnotationOverlayLayer.h"

#include "app/editor/StageCanvasView.h"
#include "kit/image/InstrumentRender.h"

#include <QPainter>

#include <cmath>

namespace Kestrune {

AnnotationOverlayLayer::AnnotationOverlayLayer(StageCanvasView* canvas)
    : m_canvas(canvas)
{
}

const QImage& AnnotationOverlayLayer::contents()
{
    if (!m_needsDisplay) {
        return m_contents;
    }
    m_needsDisplay = false;
    ++m_displayCount;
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
    if (!m_canvas) {
        return m_contents;
    }
    QPainter painter(&m_contents);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.scale(m_contentsScale, m_contentsScale);
    m_canvas->drawAnnotations(painter, *this);
    return m_contents;
}

} // namespace Kestrune

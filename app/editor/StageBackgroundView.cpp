/*
 * Paints a radial gradient into an image kept at device resolution, then copies the exposed part
 * of it to the widget on each paint. The image is rebuilt inside paintEvent when the pixel size,
 * appearance or device ratio differs from the stored one, so other code needs only to request a
 * repaint.
 */
#include "app/editor/StageBackgroundView.h"

#include "app/common/InstrumentTheme.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>

namespace Kestrune {

StageBackgroundView::StageBackgroundView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StageBackgroundView::paintEvent(QPaintEvent* event)
{
    const bool light = InstrumentTheme::isLight(*this);
    const double ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (m_ground.size() != pixels || m_groundLight != light || m_ground.devicePixelRatio() != ratio) {
        m_ground = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        // With the ratio set, the painter below works in widget units: a 400 × 300 widget at 1.5
        // fills 600 × 450 pixels.
        m_ground.setDevicePixelRatio(ratio);
        m_groundLight = light;
        const QRectF area = rect();
        // The gradient reaches the corners: its radius is the distance from the middle to one.
        QRadialGradient gradient(area.center(), std::hypot(area.width() / 2, area.height() / 2));
        gradient.setColorAt(0, InstrumentTheme::stageGroundTop.resolve(light));
        gradient.setColorAt(1, InstrumentTheme::stageGroundBottom.resolve(light));
        QPainter ground(&m_ground);
        ground.fillRect(area, gradient);
    }
    QPainter painter(this);
    // The source rectangle is in image pixels, hence the scaling: at ratio 2, an exposed 30 × 40
    // area at (10, 20) reads 60 × 80 pixels from (20, 40).
    painter.drawImage(event->rect(), m_ground, QRectF(QPointF(event->rect().topLeft()) * ratio,
                                                       QSizeF(event->rect().size()) * ratio));
}

void StageBackgroundView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // Repainting is enough, as paintEvent compares the appearance itself.
        update();
    }
}

} // namespace Kestrune

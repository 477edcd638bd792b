#include "app/editor/StageBackgroundView.h"

#include "app/common/InstrumentTheme.h"

#include <QEvent>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>

namespace Kestrune {

StageBackgroundView::StageBackgroundView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StageBackgroundView::paintEvent(QPaintEvent*)
{
    const bool light = InstrumentTheme::isLight(*this);
    const QRectF area = rect();
    // The gradient reaches the corners: its radius is the distance from the middle to one.
    QRadialGradient gradient(area.center(), std::hypot(area.width() / 2, area.height() / 2));
    gradient.setColorAt(0, InstrumentTheme::stageGroundTop.resolve(light));
    gradient.setColorAt(1, InstrumentTheme::stageGroundBottom.resolve(light));
    QPainter painter(this);
    painter.fillRect(area, gradient);
}

void StageBackgroundView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        update();
    }
}

} // namespace Kestrune

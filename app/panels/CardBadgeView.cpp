/*
 * Prepares the caption and size when the count is set, so painting only draws a plate and the
 * stored text.
 */
#include "app/panels/CardBadgeView.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace Kestrune {

CardBadgeView::CardBadgeView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CardBadgeView::setCount(int count)
{
    // Only 1 takes the singular; 0 reads "0 FINDINGS".
    const QString text = QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("FINDING") : QStringLiteral("FINDINGS"));
    m_text = InstrumentTheme::monoCaption(text, InstrumentTheme::optic);
    setAccessibleName(text);
    // The 12 extra pixels are the 6 on each side that paintEvent relies on.
    resize(static_cast<int>(std::ceil(m_text.size().width())) + 12, 18);
    update();
}

void CardBadgeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    // The half-pixel inset centres the one-pixel outline within the edge pixels, so it is not
    // clipped.
    plate.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter.fillPath(plate, InstrumentTheme::plate);
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    painter.drawPath(plate);
    m_text.draw(painter, QPointF(6, (height() - m_text.size().height()) / 2));
}

} // namespace Kestrune

/*
 * Draws the close button of a card and names it for tooltips and assistive technology; pressing
 * and clicking come from CardPressable, whose pressed state dims the drawing to 0.85.
 */
#include "app/panels/CardCloseButton.h"

#include "app/common/InstrumentTheme.h"
#include "app/panels/CardButtonAccessible.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace Kestrune {

CardCloseButton::CardCloseButton(QWidget* parent)
    : CardPressable(parent)
{
    setFixedSize(24, 24);
    installCardButtonAccessible<CardCloseButton>();
    setAccessibleName(QStringLiteral("Close card"));
    setToolTip(QStringLiteral("Close"));
    setCursor(Qt::PointingHandCursor);
}

void CardCloseButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isPressed() ? 0.85 : 1.0);
    const QPointF centre = QRectF(rect()).center();
    QPainterPath plate;
    // The plate is 20 points wide inside the 24-point click area. The half-point inset puts the
    // 1-point outline on pixel centres: around the centre (12, 12) the edges run from 2.5 to 21.5
    // instead of 2 to 22.
    plate.addRoundedRect(QRectF(centre.x() - 10, centre.y() - 10, 20, 20).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter.fillPath(plate, InstrumentTheme::plate);
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    painter.drawPath(plate);
    painter.setPen(QPen(InstrumentTheme::plateText, 1.5, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(centre + QPointF(-4, -4), centre + QPointF(4, 4));
    painter.drawLine(centre + QPointF(-4, 4), centre + QPointF(4, -4));
}

} // namespace Kestrune

/*
 * Paints the close cross and turns a left click or an accessibility press action into the same
 * call, press(), which runs the owner's callback. Pointer enter and leave set one flag and request
 * a repaint, and paintEvent picks the cross colour from that flag.
 */
#include "app/panels/PinClosePlate.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"

#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>

namespace Kestrune {
namespace {

class PinClosePlateAccessible : public QAccessibleWidget {
public:
    explicit PinClosePlateAccessible(PinClosePlate* plate)
        : QAccessibleWidget(plate, QAccessible::Button, QStringLiteral("Close pin"))
    {
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override
    {
        if (action == pressAction()) {
            static_cast<PinClosePlate*>(widget())->press();
        }
    }
};

} // namespace

PinClosePlate::PinClosePlate(QWidget* parent)
    : QWidget(parent)
{
    installAccessibleInterface<PinClosePlate, PinClosePlateAccessible>();
    setAccessibleName(QStringLiteral("Close pin"));
    resize(side, side);
}

void PinClosePlate::press()
{
    // Calling an empty std::function throws std::bad_function_call, so a plate whose owner set no
    // callback ignores the press.
    if (onPress) {
        onPress();
    }
}

void PinClosePlate::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), InstrumentTheme::plate);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_lit ? InstrumentTheme::optic : InstrumentTheme::plateText, 1.5);
    pen.setCapStyle(Qt::SquareCap);
    painter.setPen(pen);
    // Both strokes run between 6 and 18, which centres the cross in the 24-point plate; the square
    // caps lengthen each end by half the pen width, 0.75.
    painter.drawLine(QPointF(6, 6), QPointF(18, 18));
    painter.drawLine(QPointF(18, 6), QPointF(6, 18));
}

void PinClosePlate::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        event->accept();
        press();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PinClosePlate::enterEvent(QEnterEvent*)
{
    m_lit = true;
    update();
}

void PinClosePlate::leaveEvent(QEvent*)
{
    m_lit = false;
    update();
}

} // namespace Kestrune

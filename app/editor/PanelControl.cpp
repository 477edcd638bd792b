/*
 * Turns pointer, key and focus events into one stored action and two flags, pressed and ring
 * shown, which painting reads. A left press sets the pressed flag; the release clears it and runs
 * the action if the pointer is still inside. Space and Return run the action at once and leave
 * that flag alone. Each flag change schedules a repaint.
 */
#include "app/editor/PanelControl.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace Kestrune {

PanelControl::PanelControl(std::function<void()> action, QWidget* parent)
    : QWidget(parent)
    , m_action(std::move(action))
{
    setFocusPolicy(Qt::StrongFocus);
}

void PanelControl::performPress()
{
    // Calling an empty std::function throws, so a control without an action does nothing here.
    if (m_action) {
        m_action();
    }
}

void PanelControl::paintFocusRing(QPainter& painter) const
{
    if (!m_ringShown) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ringColor(), 2));
    painter.setBrush(Qt::NoBrush);
    // The 2-point border lies inside the rectangle inset by 1.
    const qreal radius = std::max<qreal>(ringRadius() - 1, 0);
    // The pen is centred on the path: a 2-point pen on a path inset by 2 covers the band from 1 to
    // 3 points inside the edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), radius, radius);
    painter.restore();
}

void PanelControl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    update();
    event->accept();
}

void PanelControl::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt turns a quick second press into a double click: it is a press all the same.
    mousePressEvent(event);
}

void PanelControl::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_pressed = false;
    update();
    event->accept();
    if (rect().contains(event->position().toPoint())) {
        performPress();
    }
}

void PanelControl::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Space && event->key() != Qt::Key_Return) {
        event->ignore();
        return;
    }
    event->accept();
    // A repeat is accepted but not acted on, so a held key does not reach the parent either.
    if (!event->isAutoRepeat()) {
        performPress();
    }
}

void PanelControl::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    m_ringShown = true;
    update();
}

void PanelControl::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    m_ringShown = false;
    update();
}

} // namespace Kestrune

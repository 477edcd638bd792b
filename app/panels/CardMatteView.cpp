/*
 * Draws the thumbnail and tells a click from a drag-out. A press arms the view; moving past the
 * threshold disarms it and calls onDragOut, while a release inside the bounds calls onClick, so
 * one press never leads to both. The press feedback and the copy pulse both work through the same
 * opacity, m_alpha.
 */
#include "app/panels/CardMatteView.h"

#include "app/common/InstrumentTheme.h"
#include "app/panels/CardButtonAccessible.h"

#include <QApplication>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace Kestrune {

CardMatteView::CardMatteView(QImage thumbnail, QWidget* parent)
    : QWidget(parent)
    , m_thumbnail(std::move(thumbnail))
{
    installCardButtonAccessible<CardMatteView>();
    setAccessibleName(QStringLiteral("Open in editor"));
    setToolTip(QStringLiteral("Open in editor"));
    setCursor(Qt::PointingHandCursor);
}

QRectF CardMatteView::imageRect() const
{
    const QRectF inset = QRectF(rect()).adjusted(6, 6, -6, -6);
    if (m_thumbnail.isNull() || inset.isEmpty()) {
        return inset;
    }
    // Small thumbnails are enlarged as well as large ones reduced. In a view of 172 by 112 the
    // inset is 160 by 100; an image of 320 by 100 is fitted to 160 by 50 and centred, so it starts
    // at (6, 31).
    QSizeF fitted = QSizeF(m_thumbnail.size()).scaled(inset.size(), Qt::KeepAspectRatio);
    return QRectF(inset.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

void CardMatteView::setAlpha(qreal alpha)
{
    m_alpha = alpha;
    update();
}

void CardMatteView::pulse()
{
    if (InstrumentTheme::reducesMotion()) {
        return;
    }
    // Built on the first pulse and reused afterwards; the view owns it as its parent.
    if (m_pulse == nullptr) {
        m_pulse = new QVariantAnimation(this);
        m_pulse->setDuration(120);
        m_pulse->setEasingCurve(InstrumentTheme::easeOut());
        m_pulse->setStartValue(1.0);
        m_pulse->setKeyValueAt(0.5, 0.6);
        m_pulse->setEndValue(1.0);
        connect(m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { setAlpha(value.toDouble()); });
    }
    m_pulse->stop(); // a new pulse replaces a running one
    m_pulse->start();
}

void CardMatteView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(m_alpha);
    QPainterPath matte;
    matte.addRoundedRect(QRectF(rect()), 4, 4);
    painter.setClipPath(matte);
    painter.fillPath(matte, InstrumentTheme::white);
    painter.drawImage(imageRect(), m_thumbnail);
}

void CardMatteView::mousePressEvent(QMouseEvent* event)
{
    m_pressed = true;
    m_dragging = false;
    m_mouseDownPoint = event->scenePosition();
    setAlpha(0.9);
}

void CardMatteView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_pressed || m_dragging || !m_mouseDownPoint) {
        return;
    }
    // The distance is the straight line from the press, and exactly 4 is still a click. Moving by
    // (3, 3) gives about 4.24 and starts the drag.
    if (QLineF(*m_mouseDownPoint, event->scenePosition()).length() <= dragThreshold) {
        return;
    }
    m_dragging = true;
    // Clearing the press before calling out means that a release arriving later is not taken for a
    // click, and further moves do not start a second drag.
    m_pressed = false;
    setAlpha(1);
    if (onDragOut) {
        onDragOut(event);
    }
}

void CardMatteView::mouseReleaseEvent(QMouseEvent* event)
{
    m_mouseDownPoint.reset();
    if (!m_pressed) {
        m_dragging = false;
        return;
    }
    m_pressed = false;
    m_dragging = false;
    setAlpha(1);
    if (rect().contains(event->position().toPoint()) && onClick) {
        // Called last, once the press state and opacity are reset, so the handler finds the view
        // at rest.
        onClick();
    }
}

} // namespace Kestrune

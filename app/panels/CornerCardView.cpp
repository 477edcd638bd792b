/*
 * Lays out and paints the card and turns pointer input into callbacks. The constructor places the
 * children at fixed coordinates and forwards their clicks to the std::function members, which are
 * tested at call time and so can be set after construction. The plate, its outline and the capture
 * time are painted here, while the matte, buttons, badge and hint are child widgets. A press on
 * the plate is remembered until it turns into a drag request or is released.
 */
#include "app/panels/CornerCardView.h"

#include "app/panels/CardActionButton.h"
#include "app/panels/CardBadgeView.h"
#include "app/panels/CardCloseButton.h"
#include "app/panels/CardHintLabel.h"
#include "app/panels/CardMatteView.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace Kestrune {

// Frames follow the design's card coordinates (origin lower left) turned to Qt's top-left ones:
// a frame (x, y, w, h) sits at Qt y = height - y - h.
CornerCardView::CornerCardView(const QImage& thumbnail, const QString& timestamp,
                               const std::optional<QString>& hintText, QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(width, height);
    // The hint takes its room from the matte, whose top stays at y = 8. Without a hint the matte
    // is 168 - 48 = 120 high and ends at 128. With one it is 86 high and ends at 94, the hint
    // fills 98 to 128, and the buttons start at 136 either way.
    const int inset = hintText ? 34 : 0;
    if (hintText) {
        m_hintLabel = new CardHintLabel(*hintText, this);
        m_hintLabel->setGeometry(8, height - 40 - 30, width - 16, 30);
    }
    m_matte = new CardMatteView(thumbnail, this);
    const int matteHeight = height - 48 - inset;
    m_matte->setGeometry(8, height - (40 + inset) - matteHeight, width - 16, matteHeight);
    m_matte->onClick = [this] {
        if (onThumbnailClick) {
            onThumbnailClick();
        }
    };

    m_badge = new CardBadgeView(m_matte);
    m_badge->hide();
    m_closeButton = new CardCloseButton(m_matte);
    m_closeButton->move(4, 4);
    m_closeButton->hide();
    m_closeButton->onClick = [this] {
        if (onClose) {
            onClose();
        }
    };

    const int buttonTop = height - 8 - 24;
    m_copyButton = new CardActionButton(QStringLiteral("Copy"), QStringLiteral("Copy capture"), {QStringLiteral("Copied")}, this);
    m_copyButton->move(8, buttonTop);
    m_editButton = new CardActionButton(QStringLiteral("Edit"), QStringLiteral("Edit capture"), {}, this);
    // QRect::right() is the last column inside the rectangle, so 1 is added to step past it before
    // the gap of 8. A button at x = 8 and 50 wide has right() = 57, and the next one starts at 66.
    m_editButton->move(m_copyButton->geometry().right() + 1 + 8, buttonTop);
    m_pinButton = new CardActionButton(QStringLiteral("Pin"), QStringLiteral("Pin to screen"), {}, this);
    m_pinButton->move(m_editButton->geometry().right() + 1 + 8, buttonTop);
    m_copyButton->onClick = [this] { if (onCopy) { onCopy(); } };
    m_editButton->onClick = [this] { if (onEdit) { onEdit(); } };
    m_pinButton->onClick = [this] { if (onPin) { onPin(); } };

    m_timestamp = InstrumentTheme::monoCaption(timestamp, {});

    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 140)); // black at 0.55
    // The shadow reaches up to 40 to the left and 16 + 40 = 56 below the card, which fits in the
    // panel's insets of 44 and 60.
    shadow->setBlurRadius(40);
    shadow->setOffset(0, 16);
    setGraphicsEffect(shadow);
    applyTheme();
}

QRectF CornerCardView::timestampRect() const
{
    const QSizeF extent = m_timestamp.size();
    // Centres the text in the 24 high button row. For text 12 high, designY is 14 and the Qt y is
    // 168 - 14 - 12 = 142, which is 6 below the row's top at 136. The right edge stays at 206
    // whatever the text's width.
    const qreal designY = 8 + (24 - extent.height()) / 2;
    return {QPointF(width - 8 - extent.width(), height - designY - extent.height()), extent};
}

void CornerCardView::applyTheme()
{
    const bool light = InstrumentTheme::isLight(*this);
    // The time keeps its resolved colour, so it must be renewed on a theme change; the plate's
    // colours are resolved at each paint.
    m_timestamp.color = InstrumentTheme::textFaint.resolve(light);
    if (m_hintLabel != nullptr) {
        m_hintLabel->applyTheme(light);
    }
    update();
}

void CornerCardView::setCopyConfirmed(bool confirmed)
{
    m_copyButton->setActive(confirmed);
    m_copyButton->setDisplayTitle(confirmed ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    m_copyButton->setAccessibleName(confirmed ? QStringLiteral("Copied to clipboard") : QStringLiteral("Copy capture"));
}

void CornerCardView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // Half a pixel inward on each side puts the centre line of the 1 pixel outline inside the
    // widget, so the stroke is not cut off at the edges.
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter.fillPath(card, InstrumentTheme::ground.resolve(*this));
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    painter.drawPath(card);
    m_timestamp.draw(painter, timestampRect().topLeft());
}

void CornerCardView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        applyTheme();
    }
}

void CornerCardView::enterEvent(QEnterEvent*)
{
    // Moving onto a child such as a button does not make Qt send the card a leave event, so hover
    // covers the whole card.
    if (onHoverChanged) {
        onHoverChanged(true);
    }
}

void CornerCardView::leaveEvent(QEvent*)
{
    if (onHoverChanged) {
        onHoverChanged(false);
    }
}

void CornerCardView::mousePressEvent(QMouseEvent* event)
{
    // The base handler, which would ignore the event, is not called. The press stays accepted and
    // the moves that follow come to this widget.
    m_plateMouseDownPoint = event->scenePosition();
}

void CornerCardView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_plateMouseDownPoint
        || QLineF(*m_plateMouseDownPoint, event->scenePosition()).length() <= CardMatteView::dragThreshold) {
        return;
    }
    // Forgotten before the callback runs, so one press asks for at most one drag. The distance
    // must exceed the threshold; exactly reaching it is not enough.
    m_plateMouseDownPoint.reset();
    if (onDragRequest) {
        onDragRequest(event);
    }
}

void CornerCardView::mouseReleaseEvent(QMouseEvent*)
{
    m_plateMouseDownPoint.reset();
}

} // namespace Kestrune

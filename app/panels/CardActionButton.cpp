/*
 * Draws a fixed-size text button whose colour follows its active and hover flags. The size is
 * settled once in the constructor from all the titles it may show; later changes only store a
 * value and ask for a repaint.
 */
#include "app/panels/CardActionButton.h"

#include "app/common/InstrumentTheme.h"
#include "app/panels/CardButtonAccessible.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace Kestrune {

QFont CardActionButton::titleFont()
{
    return InstrumentTheme::systemFont(12);
}

CardActionButton::CardActionButton(const QString& title, const QString& accessibilityLabel,
                                   const QStringList& extraTitles, QWidget* parent)
    : CardPressable(parent)
    , m_title(title)
    , m_displayTitle(title)
{
    const QFontMetricsF metrics(titleFont());
    qreal widest = metrics.horizontalAdvance(title);
    for (const QString& extra : extraTitles) {
        widest = std::max(widest, metrics.horizontalAdvance(extra));
    }
    // The width is rounded up, given 8 pixels of room and held to at least 24: a title 30.2 wide
    // gives 39, one 10 wide gives 24. A display title not listed here does not widen the button
    // later.
    setFixedSize(std::max(24, static_cast<int>(std::ceil(widest)) + 8), 24);
    installCardButtonAccessible<CardActionButton>();
    setAccessibleName(accessibilityLabel);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void CardActionButton::setActive(bool active)
{
    m_active = active;
    update();
}

void CardActionButton::setDisplayTitle(const QString& title)
{
    // Only the drawn text changes; the original title and the accessible name stay.
    if (title != m_displayTitle) {
        m_displayTitle = title;
        update();
    }
}

void CardActionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(isPressed() ? 0.85 : 1.0);
    painter.setFont(titleFont());
    // Active wins over hovered, so the accent stays while the pointer is over the button.
    const auto& colour = m_active ? InstrumentTheme::accent : m_hovered ? InstrumentTheme::textPrimary
                                                                         : InstrumentTheme::textSecondary;
    painter.setPen(colour.resolve(*this));
    painter.drawText(rect(), Qt::AlignCenter, m_displayTitle);
}

void CardActionButton::enterEvent(QEnterEvent*)
{
    m_hovered = true;
    update();
}

void CardActionButton::leaveEvent(QEvent*)
{
    m_hovered = false;
    update();
}

} // namespace Kestrune

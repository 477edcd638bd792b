/*
 * Paints a rounded, bordered control around one centred label whose text follows the count.
 * setCount drives it: the count decides visibility, and a count of 1 or more rebuilds the label
 * that labelFrame measures and paintEvent draws. Presses and focus are left to the base class.
 */
#include "app/editor/RedactAllControl.h"

#include "app/common/AccessibleFactory.h"
#include "app/editor/PanelControlAccessible.h"

#include <QPainter>

#include <cmath>

namespace Kestrune {

RedactAllControl::RedactAllControl(std::function<void()> action, QWidget* parent)
    : PanelControl(std::move(action), parent)
{
    installAccessibleInterface<RedactAllControl, PanelControlAccessible>();
    setToolTip(QStringLiteral("Redact every remaining finding"));
    // Hides the control explicitly, so showing the parent does not reveal it before a count
    // arrives.
    setCount(0);
}

void RedactAllControl::setCount(int count)
{
    m_count = count;
    setVisible(count != 0);
    if (count >= 1) {
        m_label = InstrumentTheme::monoLabel(QStringLiteral("REDACT ALL \u00B7 %1 REMAINING").arg(count),
                                             InstrumentTheme::opticPale);
        setAccessibleName(QStringLiteral("Redact all, %1 remaining").arg(count));
        update();
    }
}

QRectF RedactAllControl::labelFrame() const
{
    // A label of 60.3 × 11.2 in a control of 200 × 28 is rounded to 61 × 12 and starts at (69.5,
    // 8).
    const QSizeF size = m_label.size();
    const QSizeF rounded(std::ceil(size.width()), std::ceil(size.height()));
    return {QPointF((width() - rounded.width()) / 2, (height() - rounded.height()) / 2), rounded};
}

void RedactAllControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(alpha());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(InstrumentTheme::opticDim, 1));
    painter.setBrush(InstrumentTheme::opticDeep);
    // Insetting by half the pen's width keeps the whole border inside the widget; its outer corner
    // radius is 7.5 + 0.5 = 8, the same as ringRadius().
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
    m_label.draw(painter, labelFrame().topLeft());
    paintFocusRing(painter);
}

} // namespace Kestrune

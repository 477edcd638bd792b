/*
 * Paints a short label centred on a filled, outlined plate. setText() lays the text out and fixes
 * the widget's size from it, and painting draws that stored layout, so a new text or colour has to
 * go through setText().
 */
#include "app/common/StatusPlateView.h"

#include "app/common/AccessibleFactory.h"

#include <QPainter>

#include <cmath>

namespace Kestrune {

namespace {

// Read as the text it shows, not as an unnamed container.
class StatusPlateAccessible final : public QAccessibleWidget {
public:
    explicit StatusPlateAccessible(StatusPlateView* plate)
        : QAccessibleWidget(plate, QAccessible::StaticText)
    {
    }
};

} // namespace

StatusPlateView::StatusPlateView(const QString& text, const QColor& color, QWidget* parent)
    : QWidget(parent)
{
    installAccessibleInterface<StatusPlateView, StatusPlateAccessible>();
    setText(text, color);
}

void StatusPlateView::setText(const QString& text, const QColor& color)
{
    m_text = InstrumentTheme::monoLabel(text, color, QTextOption::WordWrap, Qt::AlignLeading);
    setAccessibleName(text);
    // Rounded up so that no fraction of a pixel is cut off: a text 41.2 wide gives 42 + 20 = 62.
    setFixedSize(static_cast<int>(std::ceil(m_text.size().width())) + 20, 24);
    update();
}

void StatusPlateView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF bounds = rect();
    painter.fillRect(bounds, InstrumentTheme::plate);
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    // Moved half a pixel inward, so that the one pixel wide line stays within the widget.
    painter.drawRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5));
    const QSizeF extent = m_text.size();
    m_text.draw(painter, QPointF((bounds.width() - extent.width()) / 2, (bounds.height() - extent.height()) / 2));
}

} // namespace Kestrune

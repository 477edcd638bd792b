/*
 * Draws the countdown as three centred lines of text stacked on a rounded dark plate. The title,
 * number and hint helpers build their line afresh on request, and both the constructor, which adds
 * up the heights, and paintEvent, which stacks the lines, go through them with the same margin and
 * gap. The two must stay in step, or the text no longer fits the fixed size.
 */
#include "app/overlay/CountdownPlateView.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace Kestrune {

namespace {
constexpr qreal plateWidth = 200;
constexpr qreal margin = 12;
constexpr qreal gap = 8;
} // namespace

CountdownPlateView::CountdownPlateView(qint64 seconds, const QString& cancelHint, QWidget* parent)
    : QWidget(parent)
    , m_secondsRemaining(seconds)
    , m_cancelHint(cancelHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Measured on "0", so the plate keeps its height whatever number it shows.
    const qreal height = margin + hint().size().height() + gap + number(QStringLiteral("0")).size().height() + gap
                         + title().size().height() + margin;
    // Rounded up, so a fractional text height never costs the plate part of its bottom margin.
    setFixedSize(static_cast<int>(plateWidth), static_cast<int>(std::ceil(height)));
    setAccessibleName(QStringLiteral("Capture in %1").arg(seconds));
}

InstrumentTheme::MonoText CountdownPlateView::title() const
{
    return InstrumentTheme::monoLabel(QStringLiteral("CAPTURE IN"), InstrumentTheme::plateTextMuted,
                                      QTextOption::WordWrap, Qt::AlignHCenter);
}

InstrumentTheme::MonoText CountdownPlateView::number(const QString& text) const
{
    InstrumentTheme::MonoText number;
    number.text = text;
    number.font = InstrumentTheme::displayFont(20, QFont::DemiBold);
    number.color = InstrumentTheme::plateText;
    number.minimumLineHeight = 26;
    number.alignment = Qt::AlignHCenter;
    return number;
}

InstrumentTheme::MonoText CountdownPlateView::hint() const
{
    return InstrumentTheme::monoCaption(m_cancelHint, InstrumentTheme::plateTextFaint, QTextOption::WordWrap,
                                        Qt::AlignHCenter);
}

void CountdownPlateView::setSecondsRemaining(qint64 seconds)
{
    // The controller ticks about ten times a second, so the same number usually arrives several
    // times in a row; those calls must not repaint or rename.
    if (seconds == m_secondsRemaining) {
        return;
    }
    m_secondsRemaining = seconds;
    setAccessibleName(QStringLiteral("Capture in %1").arg(seconds));
    update();
}

void CountdownPlateView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-wide border on pixel centres: a 200-wide plate is outlined
    // from 0.5 to 199.5, sharp and inside the widget.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
    painter.fillPath(shape, InstrumentTheme::plate);
    // The panel is dark whatever the desktop's appearance.
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(false), 1));
    painter.drawPath(shape);

    const InstrumentTheme::MonoText lines[] = {title(), number(QString::number(m_secondsRemaining)), hint()};
    qreal y = margin;
    for (const InstrumentTheme::MonoText& line : lines) {
        const QSizeF extent = line.size();
        line.draw(painter, QPointF((width() - extent.width()) / 2, y));
        // Follows the sum in the constructor: margin, title, gap, number, gap, hint.
        y += extent.height() + gap;
    }
}

} // namespace Kestrune

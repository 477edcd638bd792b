/*
 * Draws a one-line notice bar and fades it. show() and dismiss() share one value animation that
 * writes m_alpha and asks for a repaint, and paintEvent applies m_alpha to the whole bar. With
 * reduced motion both skip the animation. dismiss() ends in remove(), which schedules the widget's
 * deletion, so a caller must not keep using its pointer afterwards.
 */
#include "app/delivery/ReceiptBarView.h"

#include "app/common/InstrumentTheme.h"

#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

#include <cmath>

namespace Kestrune {

ReceiptBarView::ReceiptBarView(QWidget* parent)
    : QWidget(parent)
    , m_font(InstrumentTheme::systemFont(11.5))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(text());
}

QString ReceiptBarView::text()
{
    return QStringLiteral("Processed on this computer. Nothing left your device.");
}

QColor ReceiptBarView::hairlineColor() const
{
    return InstrumentTheme::well.resolve(*this);
}

QRect ReceiptBarView::hairlineRect() const
{
    // Along the top edge of the bar.
    return QRect(0, 0, width(), 1);
}

QRect ReceiptBarView::labelRect() const
{
    const QFontMetricsF metrics(m_font);
    // Rounded up so the text is not clipped: 280.3 wide becomes 281.
    const QSize label(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))),
                      static_cast<int>(std::ceil(metrics.height())));
    // Floored to whole pixels: a label 281 wide in a bar 400 wide starts at 59, not 59.5. In a bar
    // narrower than the label the offset is negative, and floor still rounds it to the left.
    return QRect(QPoint(static_cast<int>(std::floor((width() - label.width()) / 2.0)),
                        static_cast<int>(std::floor((height() - label.height()) / 2.0))),
                 label);
}

void ReceiptBarView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        update();
    }
    QWidget::changeEvent(event);
}

void ReceiptBarView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(m_alpha);
    painter.fillRect(rect(), InstrumentTheme::plate);
    painter.fillRect(hairlineRect(), hairlineColor());
    painter.setFont(m_font);
    painter.setPen(InstrumentTheme::plateTextSecondary);
    painter.drawText(labelRect(), Qt::AlignCenter, text());
}

void ReceiptBarView::show()
{
    QWidget::show();
    if (InstrumentTheme::reducesMotion()) {
        m_alpha = 1;
        update();
        return;
    }
    // The fade starts from nothing, even when an earlier one was part way.
    m_alpha = 0;
    animateAlpha(1, false);
}

void ReceiptBarView::dismiss()
{
    if (InstrumentTheme::reducesMotion()) {
        remove();
        return;
    }
    animateAlpha(0, true);
}

void ReceiptBarView::animateAlpha(qreal to, bool removeAfter)
{
    // Stopping a fade-out part way emits no finished signal, so a show() during it also calls off
    // the removal.
    if (m_animation != nullptr) {
        m_animation->stop();
        m_animation->deleteLater();
    }
    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(fadeMilliseconds);
    m_animation->setEasingCurve(InstrumentTheme::easeOut());
    m_animation->setStartValue(m_alpha);
    m_animation->setEndValue(to);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_alpha = value.toReal();
        update();
    });
    if (removeAfter) {
        connect(m_animation, &QVariantAnimation::finished, this, [this] { remove(); });
    }
    m_animation->start();
}

void ReceiptBarView::remove()
{
    hide();
    // Detached first, then deleted later: this can run inside the finished signal of the
    // animation, a child of this widget that must outlive the call.
    setParent(nullptr);
    deleteLater();
}

} // namespace Kestrune

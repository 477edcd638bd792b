/*
 * Answers which part of the panel belongs to the card, always from the card's current geometry.
 * The card is held by a QPointer, so after its destruction each answer becomes false or an empty
 * region.
 */
#include "app/panels/CornerCardBackdropView.h"

#include "app/panels/CornerCardView.h"

#include <QPainterPath>

namespace Kestrune {

CornerCardBackdropView::CornerCardBackdropView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void CornerCardBackdropView::setCard(CornerCardView* card)
{
    m_card = card;
}

bool CornerCardBackdropView::hitsCard(QPoint point) const
{
    return m_card != nullptr && m_card->geometry().contains(point);
}

QRegion CornerCardBackdropView::inputRegion() const
{
    return m_card != nullptr ? QRegion(m_card->geometry()) : QRegion();
}

QRegion CornerCardBackdropView::cardShape() const
{
    if (m_card == nullptr) {
        return {};
    }
    QPainterPath outline;
    outline.addRoundedRect(QRectF(m_card->geometry()), CornerCardView::cornerRadius, CornerCardView::cornerRadius);
    // A region is made of whole pixels, so the curved outline is flattened to a polygon with
    // integer points.
    return QRegion(outline.toFillPolygon().toPolygon());
}

} // namespace Kestrune

/*
 * Draws a findings row's button from a role fixed at construction and a row kind passed to update.
 * That method picks the glyph, title, value and active state, then hands the colour change to
 * m_look, which asks targetLook for the colour to reach. paintEvent strokes the stored glyph in
 * the colour m_look shows at that moment. Focus and palette changes are handled on top of the base
 * class.
 */
#include "app/editor/RowGlyphButton.h"

#include "app/common/AccessibilityNotifications.h"
#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"
#include "app/editor/PanelControlAccessible.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QScrollArea>

namespace Kestrune {
namespace {

QPainterPath locateGlyph()
{
    QPainterPath path;
    path.addEllipse(QRectF(2.5, 2.5, 7, 7));
    // The ticks start 0.5 from the glyph's edge and end on the circle, which spans 2.5 to 9.5 on
    // both axes.
    for (const auto& [from, to] : {std::pair{QPointF(6, 0.5), QPointF(6, 2.5)}, {QPointF(6, 9.5), QPointF(6, 11.5)},
                                   {QPointF(0.5, 6), QPointF(2.5, 6)}, {QPointF(9.5, 6), QPointF(11.5, 6)}}) {
        path.moveTo(from);
        path.lineTo(to);
    }
    return path;
}

QPainterPath redactGlyph(bool hatched)
{
    QPainterPath path;
    path.addRect(QRectF(1.5, 3.5, 9, 5));
    if (hatched) {
        // Each hatch line runs from the bar's bottom edge (3.5 + 5 = 8.5) to its top edge, 5
        // across and 5 up, so it slopes at 45 degrees and stays within the bar.
        path.moveTo(2, 8.5);
        path.lineTo(7, 3.5);
        path.moveTo(4.75, 8.5);
        path.lineTo(9.75, 3.5);
    }
    return path;
}

QPainterPath crossGlyph()
{
    QPainterPath path;
    path.moveTo(2.5, 2.5);
    path.lineTo(9.5, 9.5);
    path.moveTo(9.5, 2.5);
    path.lineTo(2.5, 9.5);
    return path;
}

QPainterPath copyGlyph()
{
    QPainterPath path;
    path.addRect(QRectF(3.5, 3.5, 7, 7));
    // The sheet behind shows just its left and top edges, as one open line; the square in front
    // covers the rest.
    path.moveTo(1, 8.5);
    path.lineTo(1, 1);
    path.lineTo(8.5, 1);
    return path;
}

} // namespace

RowGlyphButton::RowGlyphButton(Role role, std::function<void()> action, QWidget* parent)
    : PanelControl(std::move(action), parent)
    , m_role(role)
{
    installAccessibleInterface<RowGlyphButton, PanelControlAccessible>();
    setFixedSize(side, side);
    // The button starts inactive, so this settles on the muted colour without a transition.
    m_look.apply(false);
}

void RowGlyphButton::update(FindingsPanelRow::Kind kind)
{
    const bool wasActive = m_active;
    // Active state and value are reset first, so a reused button keeps nothing from its former
    // row; just an accepted, non-manual finding sets the active state again.
    m_active = false;
    m_value.clear();
    switch (m_role) {
    case Role::locate:
        m_glyph = locateGlyph();
        m_title = kind.isManual() ? QStringLiteral("Jump to this redaction") : QStringLiteral("Jump to this finding");
        break;
    case Role::redact:
        if (kind.isManual()) {
            m_glyph = crossGlyph();
            m_title = QStringLiteral("Remove this redaction");
        } else if (kind.accepted) {
            m_glyph = redactGlyph(false);
            m_active = true;
            m_title = QStringLiteral("Restore this finding");
            m_value = QStringLiteral("Redacted");
        } else {
            m_glyph = redactGlyph(true);
            m_title = QStringLiteral("Redact this finding");
            m_value = QStringLiteral("Not redacted");
        }
        break;
    case Role::copy:
        m_glyph = copyGlyph();
        m_title = QStringLiteral("Copy the decoded payload");
        break;
    }
    setToolTip(m_title);
    setAccessibleName(m_title);

    // The recolouring and the accessibility notice depend on the active state alone. Going from
    // "Not redacted" to "Redacted" on screen triggers both; a new title or glyph by itself
    // triggers neither.
    const bool changed = wasActive != m_active;
    const bool onScreen = window() != nullptr && window()->isVisible();
    m_look.apply(changed && onScreen);
    if (changed && onScreen) {
        QAccessibleValueChangeEvent notice(this, m_value);
        AccessibilityNotifications::post(&notice);
    }
    // The glyph can change while the active state does not, as from an unredacted finding to a
    // manual redaction, so the repaint is unconditional.
    QWidget::update();
}

ControlLook RowGlyphButton::targetLook() const
{
    ControlLook look;
    look.mark = m_active ? InstrumentTheme::accent.resolve(*this) : InstrumentTheme::textMuted.resolve(*this);
    return look;
}

QColor RowGlyphButton::ringColor() const
{
    return InstrumentTheme::focusRing.resolve(*this);
}

void RowGlyphButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(alpha());
    painter.setRenderHint(QPainter::Antialiasing);
    // Centres the 12 × 12 glyph in the 24-point button: (24 - 12) / 2 = 6. The shift is undone
    // below because the focus ring is drawn in widget coordinates.
    painter.translate(6, 6);
    QPen pen(m_look.shown().mark, 1.5);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(m_glyph);
    painter.translate(-6, -6);
    paintFocusRing(painter);
}

void RowGlyphButton::focusInEvent(QFocusEvent* event)
{
    PanelControl::focusInEvent(event);
    // A row reached with Tab scrolls wholly into sight in the panel.
    QWidget* shown = parentWidget() != nullptr ? parentWidget() : this;
    // Walks up from the button's parent and stops at the nearest scroll area; areas further out do
    // not scroll. Without one, nothing happens.
    for (QWidget* ancestor = shown->parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(ancestor)) {
            scroll->ensureWidgetVisible(shown, 0, 0);
            break;
        }
    }
}

void RowGlyphButton::changeEvent(QEvent* event)
{
    PanelControl::changeEvent(event);
    // The colours are resolved against this widget, so they are taken afresh here, at once and
    // without a transition.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        m_look.apply(false);
    }
}

} // namespace Kestrune

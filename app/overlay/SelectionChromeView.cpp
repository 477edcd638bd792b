/*
 * Paints the selection chrome over a display and keeps its one text plate in step with what
 * assistive technology is told. refreshReadout turns the state fields into a stored readout with
 * text and place, and paintEvent draws that stored plate but reads the focus, cursor and measuring
 * fields directly. After a change of fields refreshReadout therefore has to run before the next
 * paint, or the plate lags behind the frame. The session's rectangles and the measuring points are
 * global and pass through toLocal for drawing. Some geometry is worked out with y growing upwards
 * and turned back at the end.
 */
#include "app/overlay/SelectionChromeView.h"

#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/LoupeView.h"
#include "app/overlay/OverlayPalette.h"
#include "app/common/AccessibleFactory.h"
#include "kit/core/Rounding.h"
#include "kit/image/CornerTickGeometry.h"
#include "kit/overlay/ReadoutFormatter.h"
#include "kit/overlay/ReadoutPlacement.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>

#include <cmath>
#include <set>

namespace Kestrune {

using KestruneKit::OverlayMode;
using KestruneKit::OverlayPhase;

namespace {

QFont readoutFont() { return OverlayPalette::mono(11); }

// True while the hovered window, not the selection, is the focus. In area mode that lasts through
// a press that has not yet moved past the slop, so a slightly shaky click does not flash a tiny
// selection.
bool tracesHover(const KestruneKit::OverlaySession& s)
{
    if (s.mode() == OverlayMode::window || s.mode() == OverlayMode::scroll) {
        return true;
    }
    return s.mode() == OverlayMode::area
           && (s.phase() == OverlayPhase::idle || (s.phase() == OverlayPhase::dragging && !s.dragExceededSlop()));
}

// Mirrors a rectangle between y-down and y-up in a space of height h, and is its own inverse. With
// h 100, a rectangle at y 10 and 20 high has its bottom at 30 and goes to y 70; flipped again, its
// bottom at 90 brings it back to 10.
QRectF flip(const QRectF& r, double h) { return QRectF(r.x(), h - r.bottom(), r.width(), r.height()); }

// The chrome as assistive technology sees it: a group whose one child is the readout element while
// a plate is shown.
class SelectionChromeAccessible final : public QAccessibleWidget {
public:
    explicit SelectionChromeAccessible(SelectionChromeView* chrome)
        : QAccessibleWidget(chrome, QAccessible::Grouping)
    {
    }

    int childCount() const override { return readout() ? 1 : 0; }

    QAccessibleInterface* child(int index) const override { return index == 0 ? readout() : nullptr; }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child && child == readout() ? 0 : -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        // Both the point and the element's rectangle are in screen coordinates, as Qt's
        // accessibility interfaces define them.
        QAccessibleInterface* element = readout();
        return element && element->rect().contains(x, y) ? element : nullptr;
    }

private:
    QAccessibleInterface* readout() const
    {
        // The cast holds because the constructor takes nothing but a SelectionChromeView. The
        // element object outlives each plate, so the stored readout, not the element, decides
        // whether there is a child.
        const auto* chrome = static_cast<const SelectionChromeView*>(widget());
        return chrome->readout() ? QAccessible::queryAccessibleInterface(chrome->readoutElement()) : nullptr;
    }
};

void postLayoutChanged(QObject* object)
{
    // Qt has no layout-changed event; a location change is the nearest it posts for a view whose
    // children came or went.
    QAccessibleEvent event(object, QAccessible::LocationChanged);
    AccessibilityNotifications::post(&event);
}

} // namespace

SelectionChromeView::SelectionChromeView(const QRectF& frame, QWidget* parent)
    : QWidget(parent)
    , displayFrame(frame)
    , m_readoutElement(new SelectionReadoutElement(this))
{
    installAccessibleInterface<SelectionChromeView, SelectionChromeAccessible>();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("Capture selection"));
    resize(static_cast<int>(frame.width()), static_cast<int>(frame.height()));
}

QRectF SelectionChromeView::toLocal(const QRectF& g) const { return g.translated(-displayFrame.topLeft()); }

QPointF SelectionChromeView::toLocal(QPointF g) const { return g - displayFrame.topLeft(); }

// Made on first use and then kept. The reset in refreshReadout follows an earlier readout, so it
// finds the announcer already there.
ReadoutAnnouncer& SelectionChromeView::announcer()
{
    if (!m_announcer) {
        m_announcer = std::make_unique<ReadoutAnnouncer>(m_readoutElement, 0.2);
    }
    return *m_announcer;
}

// Empty without a session, in measure mode, and when nothing is hovered or selected; paintEvent
// then dims the whole view.
std::optional<QRectF> SelectionChromeView::focusRect() const
{
    if (!session || session->mode() == OverlayMode::measure) {
        return std::nullopt;
    }
    if (tracesHover(*session)) {
        return hoverWindowFrame;
    }
    if (session->selection()) {
        return session->selection()->rect();
    }
    return std::nullopt;
}

// Works with y growing upwards, so bottom() is the upper edge on screen. With S spanning x 100 to
// 300 and y 100 to 200, and a plate 80 by 30, the first candidate is (220, 208): just above S,
// right edges aligned. The order of the candidates is the order of preference.
QRectF SelectionChromeView::seatAgainstLoupe(const QRectF& P, const QRectF& S, const QRectF& L, const QRectF& bounds)
{
    const double w = P.width();
    const double h = P.height();
    const QPointF candidates[] = {
        {S.right() - w, S.bottom() + 8}, {S.right() - w, S.top() - 8 - h}, {S.right() - 8 - w, S.bottom() - 8 - h},
        {S.left(), S.bottom() + 8},      {S.left(), S.top() - 8 - h},      {S.left() + 8, S.bottom() - 8 - h},
        {L.left() - 8 - w, P.top()},     {L.right() + 8, P.top()},         {P.left(), L.top() - 8 - h},
        {P.left(), L.bottom() + 8},
    };
    for (const QPointF& c : candidates) {
        const QRectF r(c, P.size());
        if (bounds.contains(r) && !r.intersects(L)) {
            return r;
        }
    }
    // No place fits as it is, so the candidates are tried again pushed inside the bounds. The left
    // and lower limits are applied last and win if the plate is larger than the bounds. If each
    // still meets the loupe, the plate stays where it was.
    for (const QPointF& c : candidates) {
        const double x = std::max(std::min(c.x(), bounds.right() - w), bounds.left());
        const double y = std::max(std::min(c.y(), bounds.bottom() - h), bounds.top());
        const QRectF r(x, y, w, h);
        if (!r.intersects(L)) {
            return r;
        }
    }
    return P;
}

// Rebuilds the readout from nothing and compares with whether there was one before, so that layout
// events go out just when the plate appears or disappears.
void SelectionChromeView::refreshReadout()
{
    const bool had = m_readout.has_value();
    m_readout.reset();
    if (session) {
        std::optional<QRectF> rect;
        QString text;
        QString label = QStringLiteral("Selection readout");
        const OverlayMode mode = session->mode();
        if (mode == OverlayMode::measure) {
            if (measureAnchor && measureReadout) {
                const QPointF a = *measureAnchor;
                // Before the cursor is known the rectangle has no size and sits on the anchor.
                // Taking minimum and absolute difference lets the line run in any direction:
                // anchor (50, 80) and cursor (20, 100) give x 20, y 80, 30 by 20.
                const QPointF c = measureCursor.value_or(a);
                rect = QRectF(std::min(a.x(), c.x()), std::min(a.y(), c.y()), std::abs(a.x() - c.x()),
                              std::abs(a.y() - c.y()));
                text = *measureReadout;
                label = QStringLiteral("Measure readout");
            }
        } else if (tracesHover(*session)) {
            if (hoverReadout && hoverWindowFrame && !hoverWindowFrame->isEmpty()) {
                rect = hoverWindowFrame;
                text = KestruneKit::ReadoutFormatter::selection(*rect, KestruneKit::ReadoutUnit::points);
                if (hoverIsElement) {
                    text = QStringLiteral("ELEMENT · ") + text;
                    label = QStringLiteral("Element readout");
                }
            }
        } else if (session->selection() && !session->selection()->rect().isEmpty()) {
            rect = session->selection()->rect();
            text = KestruneKit::ReadoutFormatter::selection(*rect, KestruneKit::ReadoutUnit::points);
        }
        if (rect) {
            const QFontMetricsF metrics(readoutFont());
            // The 16 is 8 points of padding on each side, matching the text's start at left + 8 in
            // paintEvent. Rounding up keeps the text inside: an advance of 101.3 gives a width of
            // 118.
            const QSizeF size(std::ceil(metrics.horizontalAdvance(text) + 16), std::ceil(metrics.height() + 16));
            const QPointF origin = KestruneKit::ReadoutPlacement::origin(size, *rect, session->bounds());
            QRectF plate = toLocal(QRectF(origin, size));
            if (loupe && !loupe->isHidden() && loupe->block) {
                // geometry() is relative to the loupe's parent, so this comparison needs that
                // parent's origin to coincide with this view's.
                const QRectF loupeFrame = QRectF(loupe->geometry());
                if (loupeFrame.intersects(plate)) {
                    const double H = height();
                    const QRectF bounds = toLocal(session->bounds());
                    // All four rectangles are flipped for seatAgainstLoupe and its answer is
                    // flipped back with the same height.
                    plate = flip(seatAgainstLoupe(flip(plate, H), flip(toLocal(*rect), H), flip(loupeFrame, H),
                                                  flip(bounds, H)),
                                 H);
                }
            }
            m_readout = Readout{label, text, plate};
        }
    }
    if (m_readout) {
        // The element is filled before any event goes out, so a client that asks in response reads
        // the new values.
        m_readoutElement->label = m_readout->label;
        m_readoutElement->value = m_readout->text;
        m_readoutElement->frame = m_readout->plate;
        if (!had) {
            postLayoutChanged(this);
        }
        announcer().announce(m_readout->text);
    } else if (had) {
        // m_readout is already empty here, so the chrome reports no child by the time these events
        // are posted.
        announcer().reset();
        m_readoutElement->value.clear();
        m_readoutElement->frame = QRectF();
        QAccessibleValueChangeEvent valueEvent(m_readoutElement, QString());
        AccessibilityNotifications::post(&valueEvent);
        postLayoutChanged(this);
    }
}

// The flips around the loupe use height(), so a new size can move the plate.
void SelectionChromeView::resizeEvent(QResizeEvent*) { refreshReadout(); }

void SelectionChromeView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRectF bounds(rect());
    const QColor optic = OverlayPalette::optic();
    const auto drawPlate = [&] {
        if (!m_readout) {
            return;
        }
        const QRectF& plate = m_readout->plate;
        p.fillRect(plate, OverlayPalette::plate());
        p.setPen(QPen(OverlayPalette::hairline(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRect(plate.adjusted(0.5, 0.5, -0.5, -0.5));
        const QFont font = readoutFont();
        const QFontMetricsF metrics(font);
        p.setFont(font);
        // Centres the font's line box in the plate: with the centre at 20, a line height of 14 and
        // an ascent of 11, the baseline is 24.
        const double baseline = plate.center().y() - metrics.height() / 2 + metrics.ascent();
        // Numbers stand out from the letters.
        static const QRegularExpression number(QStringLiteral("-?[0-9]+(?:\\.[0-9]+)?"));
        double x = plate.left() + 8;
        qsizetype at = 0;
        const QString& text = m_readout->text;
        auto it = number.globalMatch(text);
        // Draws the characters from `from` up to but not including `to`, then moves x on so that
        // the next piece follows directly.
        const auto run = [&](qsizetype from, qsizetype to, const QColor& color) {
            const QString part = text.mid(from, to - from);
            p.setPen(color);
            p.drawText(QPointF(x, baseline), part);
            x += metrics.horizontalAdvance(part);
        };
        while (it.hasNext()) {
            const auto m = it.next();
            run(at, m.capturedStart(), OverlayPalette::textReadout());
            run(m.capturedStart(), m.capturedEnd(), optic);
            at = m.capturedEnd();
        }
        run(at, text.size(), OverlayPalette::textReadout());
    };
    // The guides and the anchor cross are laid out with y growing upwards from the bottom edge and
    // rounded there: a one-point row at y up is the row H - y - 1 here. Columns need no flipping.
    const double H = bounds.height();
    const auto round = [](double v) { return static_cast<int>(KestruneKit::roundHalfAwayFromZero(v)); };
    // Rounding has to happen before the flip, since halves would otherwise go the other way. With
    // H 100 and yUp 30.5 this gives 100 - 31 - 1 = 68, while rounding the flipped 68.5 would give
    // 69.
    const auto rowAt = [&](double yUp) { return static_cast<int>(H) - round(yUp) - 1; };
    const auto drawCursorGuides = [&](const std::optional<QRectF>& selectionGuides) {
        // Sets, so that guides falling on the same column or row are filled once.
        std::set<int> xs;
        std::set<int> ys;
        if (selectionGuides) {
            xs.insert(round(selectionGuides->left()));
            xs.insert(round(selectionGuides->right() - 1));
            // minY and maxY - 1 going up.
            ys.insert(rowAt(H - selectionGuides->bottom()));
            ys.insert(rowAt(H - selectionGuides->top() - 1));
        }
        if (cursorLocation) {
            const QPointF c = *cursorLocation;
            // While dragging, the cursor usually sits on a selection edge, whose guide is already
            // there. With the right edge at 50 that guide is column 49, and the cursor's own would
            // round 49.5 to 50 and double the line.
            const bool nearX = selectionGuides
                               && (std::abs(c.x() - selectionGuides->left()) <= 0.5
                                   || std::abs(c.x() - selectionGuides->right()) <= 0.5);
            const bool nearY = selectionGuides
                               && (std::abs(c.y() - selectionGuides->top()) <= 0.5
                                   || std::abs(c.y() - selectionGuides->bottom()) <= 0.5);
            if (!nearX) {
                xs.insert(round(c.x() - 0.5));
            }
            if (!nearY) {
                ys.insert(rowAt(H - c.y() - 0.5));
            }
        }
        const QColor guide = OverlayPalette::optic(0.35);
        for (int x : xs) {
            p.fillRect(QRectF(x, 0, 1, bounds.height()), guide);
        }
        for (int y : ys) {
            p.fillRect(QRectF(0, y, bounds.width(), 1), guide);
        }
    };

    if (session && session->mode() == OverlayMode::measure) {
        drawCursorGuides(std::nullopt);
        if (measureAnchor) {
            const QPointF a = toLocal(*measureAnchor);
            if (measureCursor) {
                p.setPen(QPen(optic, 1));
                p.drawLine(a, toLocal(*measureCursor));
            }
            // Going up: an 11-point bar across on the anchor's rounded row, and one 11 points high
            // rising from 5 points below the anchor.
            const double anchorUp = H - a.y();
            // With H 100 and the anchor at y 40, the bar across lies on row 39 and the upright one
            // runs from 34 to 45.
            p.fillRect(QRectF(a.x() - 5, rowAt(anchorUp - 0.5), 11, 1), optic);
            p.fillRect(QRectF(round(a.x() - 0.5), H - (anchorUp - 5) - 11, 1, 11), optic);
        }
        drawPlate();
        return;
    }
    const std::optional<QRectF> globalFocus = focusRect();
    const std::optional<QRectF> focus = globalFocus ? std::optional(toLocal(*globalFocus)) : std::nullopt;
    const QColor scrim = OverlayPalette::scrim(0.55);
    // Four strips that do not overlap, so no part is dimmed twice. A focus without width or height
    // does not intersect anything and gets the full scrim.
    if (focus && focus->intersects(bounds)) {
        const QRectF f = *focus;
        p.fillRect(QRectF(0, 0, bounds.width(), f.top()), scrim);
        p.fillRect(QRectF(0, f.bottom(), bounds.width(), bounds.height() - f.bottom()), scrim);
        p.fillRect(QRectF(0, f.top(), f.left(), f.height()), scrim);
        p.fillRect(QRectF(f.right(), f.top(), bounds.width() - f.right(), f.height()), scrim);
    } else {
        p.fillRect(bounds, scrim);
    }
    // Edge guides appear just while a drag is shaping the selection itself, not while a hovered
    // window is outlined.
    const bool selectionGuides = focus && session && !tracesHover(*session)
                                 && session->phase() == OverlayPhase::dragging && !focus->isEmpty();
    drawCursorGuides(selectionGuides ? focus : std::nullopt);
    if (!focus || focus->isEmpty()) {
        return;
    }
    p.setPen(QPen(optic, 1));
    p.setBrush(Qt::NoBrush);
    // Half a point inwards, the one-point pen covers the outermost row and column instead of
    // straddling the edge.
    p.drawRect(focus->adjusted(0.5, 0.5, -0.5, -0.5));
    for (const QRectF& tick : KestruneKit::CornerTickGeometry::rects(*focus, 14, 2, 1)) {
        p.fillRect(tick, OverlayPalette::inverseFill());
    }
    // Drawn last, so the text stays readable where the plate overlaps the frame, ticks or guides.
    drawPlate();
}

} // namespace Kestrune

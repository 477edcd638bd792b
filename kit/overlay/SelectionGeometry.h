#pragma once

#include <QPointF>
#include <QRectF>

#include <array>

namespace KestruneKit {

// A rubber-band selection: a rectangle with whole-point edges and the point where the drag began.
// Used by the overlay's area selection and by the editor's crop. Coordinates are the caller's own;
// handle names read as in a y-down space (top is the minY edge). Every operation rounds halves away
// from zero and leaves the rectangle with whole-number edges and a size of zero or more.
class SelectionGeometry {
public:
    enum class Handle { topLeft, top, topRight, right, bottomRight, bottom, bottomLeft, left, inside, outside };
    static constexpr std::array<Handle, 10> allHandles{
        Handle::topLeft,    Handle::top,  Handle::topRight, Handle::right,  Handle::bottomRight,
        Handle::bottom,     Handle::bottomLeft, Handle::left, Handle::inside, Handle::outside,
    };

    // The whole-number limits a bounds rectangle allows on each axis: the ceilings of its min edges
    // and the floors of its max edges, each max raised to its min when it would lie below it.
    struct Limits {
        double minX = 0;
        double minY = 0;
        double maxX = 0;
        double maxY = 0;

        static Limits of(const QRectF& bounds);
        // Raised to the min limit, then lowered to the max limit, per axis.
        QPointF clamp(QPointF point) const;

        friend bool operator==(const Limits&, const Limits&) = default;
    };

    // A zero-size selection at the rounded point, anchored at the point itself.
    explicit SelectionGeometry(QPointF at);

    QRectF rect() const { return m_rect; }
    QPointF anchor() const { return m_anchor; }

    // The rectangle spanned by the anchor and the point.
    void drag(QPointF to);
    // Moves without resizing, kept inside the bounds' limits (the low limit wins when the
    // selection is larger than the bounds).
    void move(QPointF by, const QRectF& within);
    // The arrow-key step: a move, or with `command` a change of size that never goes below 1 by 1
    // and never grows past the high limit.
    void nudge(double dx, double dy, bool command, const QRectF& within);
    // Moves one handle to the point (held to the limits); dragging past the opposite edge flips
    // the rectangle.
    void resize(Handle handle, QPointF to, const QRectF& within);
    // Which handle the point is on, corners before edges, every comparison inclusive.
    Handle handle(QPointF at, double tolerance) const;

    // Exact comparison of rectangle and anchor (Qt's own operators compare fuzzily).
    friend bool operator==(const SelectionGeometry& a, const SelectionGeometry& b);

private:
    QRectF m_rect;
    QPointF m_anchor;
};

} // namespace KestruneKit

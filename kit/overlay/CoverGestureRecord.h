#pragma once

#include <QPointF>

#include <optional>

namespace KestruneKit {

// The compact record of one pointer gesture made before the overlay could take events, replayed
// into a session once the overlay is up.
struct CoverGestureRecord {
    QPointF down;
    // The point seen so far farthest from `down` by Chebyshev distance; a tie keeps the older one.
    QPointF farthest;
    QPointF latest;
    // Where the button came up; none while it is held.
    std::optional<QPointF> up;

    explicit CoverGestureRecord(QPointF at);

    void move(QPointF to);
    void end(QPointF at);
    bool isComplete() const { return up.has_value(); }

    // Exact comparison of all four points.
    friend bool operator==(const CoverGestureRecord& a, const CoverGestureRecord& b);
};

} // namespace KestruneKit

/*
 * Folds a stream of pointer positions into a few points, so the record stays the same size however
 * long the gesture runs.
 */
#include "kit/overlay/CoverGestureRecord.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit {

namespace {

double chebyshevDistance(QPointF a, QPointF b)
{
    return std::max(std::abs(a.x() - b.x()), std::abs(a.y() - b.y()));
}

bool samePoint(QPointF a, QPointF b)
{
    // Compares the coordinates directly because QPointF's own == tolerates small differences.
    return a.x() == b.x() && a.y() == b.y();
}

} // namespace

CoverGestureRecord::CoverGestureRecord(QPointF at)
    : down(at)
    , farthest(at)
    , latest(at)
{
}

void CoverGestureRecord::move(QPointF to)
{
    latest = to;
    if (chebyshevDistance(down, to) > chebyshevDistance(down, farthest)) {
        farthest = to;
    }
}

void CoverGestureRecord::end(QPointF at)
{
    // The release point passes through `move` first, so it also counts for `latest` and
    // `farthest`.
    move(at);
    up = at;
}

bool operator==(const CoverGestureRecord& a, const CoverGestureRecord& b)
{
    const bool sameUp = a.up.has_value() == b.up.has_value() && (!a.up || samePoint(*a.up, *b.up));
    return samePoint(a.down, b.down) && samePoint(a.farthest, b.farthest) && samePoint(a.latest, b.latest) && sameUp;
}

} // namespace KestruneKit

#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <vector>

namespace Kestrune {

// Comparisons of accessibility geometry that never round: whether two readings of one scroll
// area agree and whether a scroll area covers enough of a window to speak for it. Sums and
// differences of readings are evaluated exactly, so a reading off by a hair never passes a
// boundary it should not. Pure functions, callable from any thread.

// The sign (-1, 0 or +1) of the exact sum of the terms; none when a running sum overflows or a
// term is not finite.
std::optional<int> exactSign(const std::vector<double>& terms);

// |a - b| <= 1, exactly; false when either is not finite.
bool agreeWithinOnePoint(double a, double b);

// Whether the span whose start and extent are the exact sums of `start` and `extent` overlaps the
// window's span [origin, origin + length] by at least half its length.
bool spanCoversHalf(const std::vector<double>& start, const std::vector<double>& extent, double origin,
                    double length);

// Whether a scroll area, read twice, covers at least half of the window in each direction even
// when shifted a point beyond either reading and shrunk by a point.
bool scrollAreaCoversWindow(QPointF firstOrigin, QPointF secondOrigin, QSizeF firstSize, QSizeF secondSize,
                            const QRectF& window);

} // namespace Kestrune

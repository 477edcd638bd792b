/*
 * Answers close geometric questions without rounding error: whether two coordinates lie within one
 * point, and whether a scroll area spans at least half of a window on both axes. Both come down to
 * the sign of a sum, which exactSign finds exactly for a list of doubles, so differences are
 * passed as separate terms instead of being subtracted first. A sum that cannot be evaluated has
 * no sign, and the comparisons then answer false.
 */
#include "app/scrolling/ExactComparisons.h"

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace {

int signOf(double v)
{
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

} // namespace

// For {1e16, 1, -1e16} plain addition loses the 1 and gives 0; here the 1 survives as a component
// and the sign is 1. An empty list gives 0. A running sum that overflows gives no answer, even if
// later terms would bring it back into range.
std::optional<int> exactSign(const std::vector<double>& terms)
{
    // An error-free expansion: its components sum exactly to the terms added so far. Each new
    // term runs through the components with two-sum; every rounding error that is not zero stays
    // a component, and the running sum ends the expansion.
    std::vector<double> expansion;
    expansion.reserve(terms.size() * 2);
    for (const double term : terms) {
        if (!std::isfinite(term)) {
            return std::nullopt;
        }
        double q = term;
        std::vector<double> grown;
        grown.reserve(expansion.size() + 1);
        for (const double component : expansion) {
            const double sum = q + component;
            if (!std::isfinite(sum)) {
                return std::nullopt;
            }
            // Recovers what the rounded sum lost, whichever operand is larger. The order of these
            // subtractions is essential: simplified as algebra, the error would be zero, so the
            // code needs strict floating-point evaluation.
            const double componentPart = sum - q;
            const double termPart = sum - componentPart;
            const double error = (q - termPart) + (component - componentPart);
            if (error != 0) {
                grown.push_back(error);
            }
            q = sum;
        }
        // Zeros are not stored, so an empty expansion means a sum of exactly zero.
        if (q != 0) {
            grown.push_back(q);
        }
        expansion = std::move(grown);
    }
    // Components grow in magnitude and do not overlap: the largest, the last, decides the sign.
    return expansion.empty() ? 0 : signOf(expansion.back());
}

bool agreeWithinOnePoint(double a, double b)
{
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return false;
    }
    // The limit itself agrees: 10 and 11 give 0 and -2. The stored value of 1.1 lies slightly more
    // than one above that of 0.1, so those two do not agree, although plain subtraction rounds to
    // 1.
    const auto first = exactSign({a, -b, -1});
    const auto second = exactSign({b, -a, -1});
    return first && second && *first <= 0 && *second <= 0;
}

// The overlap runs from the later start to the earlier end, so both ends are tested against half
// the length. For a window from 0 to 100, a span from 40 to 140 leaves 100 and 60 and passes; one
// starting at 60 leaves only 40 of the window and fails.
bool spanCoversHalf(const std::vector<double>& start, const std::vector<double>& extent, double origin,
                    double length)
{
    std::vector<double> startLessOrigin = start;
    startLessOrigin.push_back(-origin);
    const auto startSign = exactSign(startLessOrigin);
    if (!startSign) {
        return false;
    }
    // The overlap starts at the later of the two starts.
    const std::vector<double> clipped = *startSign < 0 ? std::vector<double>{origin} : start;
    const auto minus = [](std::vector<double> terms, const std::vector<double>& subtracted) {
        for (const double t : subtracted) {
            terms.push_back(-t);
        }
        return terms;
    };
    std::vector<double> spanEnd = start;
    spanEnd.insert(spanEnd.end(), extent.begin(), extent.end());
    const std::vector<double> windowEnd{origin, length};
    const double half = length / 2; // exact: halving a double only lowers its exponent
    const auto spanLeft = exactSign(minus(spanEnd, clipped));
    const auto windowLeft = exactSign(minus(windowEnd, clipped));
    const auto spanHalf = exactSign(minus(minus(spanEnd, clipped), {half}));
    const auto windowHalf = exactSign(minus(minus(windowEnd, clipped), {half}));
    return spanLeft && windowLeft && spanHalf && windowHalf && *spanLeft > 0 && *windowLeft > 0 && *spanHalf >= 0
           && *windowHalf >= 0;
}

bool scrollAreaCoversWindow(QPointF firstOrigin, QPointF secondOrigin, QSizeF firstSize, QSizeF secondSize,
                            const QRectF& window)
{
    const double values[] = {firstOrigin.x(),      firstOrigin.y(),       secondOrigin.x(),     secondOrigin.y(),
                             firstSize.width(),    firstSize.height(),    secondSize.width(),   secondSize.height(),
                             window.x(),           window.y(),            window.width(),       window.height()};
    if (!std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); })) {
        return false;
    }
    if (firstSize.width() <= 0 || firstSize.height() <= 0 || secondSize.width() <= 0 || secondSize.height() <= 0
        || window.width() < 1 || window.height() < 1) {
        return false;
    }
    // Takes the smaller extent less one point and tries it from the earliest start less one and
    // the latest start plus one. Two readings of 0 to 51 in a window from 0 to 100 fail: the span
    // from -1 to 49 covers only 49.
    const auto axisCovers = [](double a, double b, double extentA, double extentB, double origin, double length) {
        const std::vector<double> extent{std::min(extentA, extentB), -1};
        return spanCoversHalf({std::min(a, b), -1}, extent, origin, length)
               && spanCoversHalf({std::max(a, b), 1}, extent, origin, length);
    };
    return axisCovers(firstOrigin.x(), secondOrigin.x(), firstSize.width(), secondSize.width(), window.x(),
                      window.width())
           && axisCovers(firstOrigin.y(), secondOrigin.y(), firstSize.height(), secondSize.height(), window.y(),
                         window.height());
}

} // namespace Kestrune

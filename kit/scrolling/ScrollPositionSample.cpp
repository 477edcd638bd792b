/*
 * Turns two scroll readings into the pixel shift expected between their frames. predictedShift
 * rejects readings that cannot be compared, converts each position to a pixel offset from the
 * document's start, and subtracts the offsets. viewportsUsable decides whether real viewport
 * heights or the reference height set the scale, which also decides how strictly the result is
 * judged.
 */
#include "kit/scrolling/ScrollPositionSample.h"

#include "kit/core/Rounding.h"

#include <cmath>
#include <cstdlib>

namespace KestruneKit {

bool isAtEnd(ScrollTravelExtremity extremity, ScrollDirection going)
{
    switch (extremity) {
    case ScrollTravelExtremity::interior:
        return false;
    case ScrollTravelExtremity::start:
        return going == ScrollDirection::up;
    case ScrollTravelExtremity::end:
        return going == ScrollDirection::down;
    // Without travel, the position is at its end in both directions.
    case ScrollTravelExtremity::noTravel:
        return true;
    }
    return false;
}

std::optional<ScrollBarPlace::Columns> ScrollBarPlace::columnRange() const
{
    if (const auto* columns = std::get_if<Columns>(&m_value)) {
        return *columns;
    }
    return std::nullopt;
}

ScrollPositionSample ScrollPositionSample::withSource(ScrollSampleSource newSource) const
{
    ScrollPositionSample copy = *this;
    copy.source = newSource;
    return copy;
}

bool ScrollPositionSample::viewportsUsable(const ScrollPositionSample& first, const ScrollPositionSample& second,
                                           std::optional<double> pixelsPerScrollUnit)
{
    const auto usable = [](const std::optional<double>& points) {
        return points && std::isfinite(*points) && *points > 0;
    };
    return pixelsPerScrollUnit && *pixelsPerScrollUnit > 0 && usable(first.viewportPoints)
        && usable(second.viewportPoints);
}

std::optional<qint64> ScrollPositionSample::predictedShift(const ScrollPositionSample& from,
                                                           const ScrollPositionSample& to, qint64 referenceHeight,
                                                           ScrollDirection direction,
                                                           std::optional<double> pixelsPerScrollUnit)
{
    if (from.source != to.source) {
        return std::nullopt;
    }
    const double pA = from.visibleProportion;
    const double pB = to.visibleProportion;
    // NaN fails both comparisons and is rejected; a proportion of 0 would divide by zero below.
    const auto proportionValid = [](double p) { return p > 0 && p <= 1; };
    if (!proportionValid(pA) || !proportionValid(pB) || referenceHeight <= 0) {
        return std::nullopt;
    }
    const bool usable = viewportsUsable(from, to, pixelsPerScrollUnit);
    // Overscroll past the start is believable only when the viewports say how far it went.
    const double lowest = usable ? -0.25 : 0.0;
    const auto valueValid = [lowest](double value) { return value >= lowest && value <= 1; };
    if (!valueValid(from.value) || !valueValid(to.value)) {
        return std::nullopt;
    }
    const double proportionChange = std::abs(pB - pA);
    // The limit is relative: at pB = 0.5 the proportions may differ by at most 0.06.
    if (proportionChange > 0.12 * pB) {
        return std::nullopt;
    }
    // With the whole document visible there is no travel left, so the only answer is 0, for an
    // unchanged value and nearly equal proportions.
    if (pB == 1) {
        if (from.value == to.value && proportionChange <= 0.01 * pB) {
            return 0;
        }
        return std::nullopt;
    }
    const double viewportA = usable ? *pixelsPerScrollUnit * *from.viewportPoints : static_cast<double>(referenceHeight);
    const double viewportB = usable ? *pixelsPerScrollUnit * *to.viewportPoints : static_cast<double>(referenceHeight);
    // The document is viewport / p pixels long, and the travel is that less one viewport: 800
    // pixels at p = 0.25 give 3200 and 2400, so a value of 0.5 lies at offset 1200.
    const double travelA = viewportA * (1 - pA) / pA;
    const double travelB = viewportB * (1 - pB) / pB;
    const double offsetA = from.value * travelA;
    const double offsetB = to.value * travelB;
    // Movement in the scroll direction comes out positive either way.
    const double movement = direction == ScrollDirection::down ? offsetB - offsetA : offsetA - offsetB;
    // Must precede the cast, since converting a double outside qint64's range is undefined.
    if (!std::isfinite(movement) || std::abs(movement) > 0x1p62) {
        return std::nullopt;
    }
    const auto rounded = static_cast<qint64>(roundHalfAwayFromZero(movement));
    if (usable || proportionChange <= 0.01 * pB) {
        return rounded;
    }
    // A movement the change of document length alone could explain proves nothing.
    if (movement <= std::abs(travelB - travelA) * std::max(from.value, to.value) || rounded == 0) {
        return std::nullopt;
    }
    // For example, going down at height 800, from value 0.2 at p = 0.5 to 0.5 at 0.52: the offsets
    // are 160 and about 369, and the movement of 209 exceeds the 31 that the travel change could
    // explain.
    return rounded;
}

qint64 ScrollPositionSample::shiftTolerance(qint64 shift)
{
    const qint64 magnitude = shift < 0 ? -shift : shift;
    // The branches meet at 160, where a twentieth is 8; a shift of 200 gives 10.
    return magnitude < 160 ? 8 : magnitude / 20;
}

} // namespace KestruneKit

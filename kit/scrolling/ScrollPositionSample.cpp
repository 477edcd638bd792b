#include "kit/scrolling/ScrollPositionSample.h"

#include <cmath>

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

} // namespace KestruneKit

/*
 * Pins down three small rules for scroll readings: which travel extremities stop movement in a
 * direction, when two samples give usable viewport sizes, and what equality tells apart. The tests
 * share no state, so they may run in any order.
 */
#include "kit/scrolling/ScrollPositionSample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace KestruneKit {
namespace {

TEST(ScrollPositionSampleTest, TravelEnds)
{
    using E = ScrollTravelExtremity;
    EXPECT_TRUE(isAtEnd(E::end, ScrollDirection::down));
    EXPECT_FALSE(isAtEnd(E::end, ScrollDirection::up));
    EXPECT_TRUE(isAtEnd(E::start, ScrollDirection::up));
    EXPECT_FALSE(isAtEnd(E::start, ScrollDirection::down));
    // A page with no travel is at its end both ways, as there is nothing left to scroll in either
    // direction.
    EXPECT_TRUE(isAtEnd(E::noTravel, ScrollDirection::up));
    EXPECT_TRUE(isAtEnd(E::noTravel, ScrollDirection::down));
    EXPECT_FALSE(isAtEnd(E::interior, ScrollDirection::up));
    EXPECT_FALSE(isAtEnd(E::interior, ScrollDirection::down));
}

TEST(ScrollPositionSampleTest, ViewportsUsable)
{
    ScrollPositionSample good;
    // The other fields keep their defaults, so usability has to rest on the viewport sizes and the
    // third argument alone.
    good.viewportPoints = 600;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(ScrollPositionSample::viewportsUsable(good, good, 2.0));
    EXPECT_FALSE(ScrollPositionSample::viewportsUsable(good, good, std::nullopt));
    EXPECT_FALSE(ScrollPositionSample::viewportsUsable(good, good, 0.0));
    EXPECT_FALSE(ScrollPositionSample::viewportsUsable(good, good, nan));
    // Infinity is refused although it is positive. Each bad size is tried on either side below, so
    // a check of just one sample would fail here.
    for (const std::optional<double> points : {std::optional<double>(), std::optional(0.0), std::optional(-5.0),
                                               std::optional(inf), std::optional(nan)}) {
        ScrollPositionSample bad = good;
        bad.viewportPoints = points;
        EXPECT_FALSE(ScrollPositionSample::viewportsUsable(good, bad, 2.0));
        EXPECT_FALSE(ScrollPositionSample::viewportsUsable(bad, good, 2.0));
    }
}

TEST(ScrollPositionSampleTest, Equality)
{
    ScrollPositionSample sample;
    sample.value = 0.5;
    sample.visibleProportion = 0.25;
    sample.source = ScrollSampleSource::backend(1);
    // The sample itself stays unchanged by withSource, so the next two checks still compare
    // against backend 1.
    EXPECT_EQ(sample, sample.withSource(ScrollSampleSource::backend(1)));
    EXPECT_NE(sample, sample.withSource(ScrollSampleSource::backend(2)));
    EXPECT_NE(sample, sample.withSource(ScrollSampleSource::unattributed()));
    EXPECT_EQ(sample.withSource(ScrollSampleSource::backend(2)).source.backendIdentifier(), 2u);
    // NaN never equals itself, so a sample holding it differs even from its own copy. Code that
    // looks for unchanged readings through equality will see such a sample as changed.
    ScrollPositionSample notANumber = sample;
    notANumber.value = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(notANumber, notANumber);
    EXPECT_NE(ScrollBarPlace::columns(0.9, 0.95), ScrollBarPlace::columns(0.9, 1.0));
    EXPECT_EQ(ScrollBarPlace::columns(0.9, 1.0), ScrollBarPlace::columns(0.9, 1.0));
    EXPECT_NE(ScrollBarPlace::absent(), ScrollBarPlace::unknown());
    EXPECT_EQ(ScrollBarPlace::columns(0.9, 1.0).columnRange()->upper, 1.0);
    EXPECT_FALSE(ScrollBarPlace::absent().columnRange());
}

} // namespace
} // namespace KestruneKit

/*
 * Binds to one scroll bar and turns its geometry into scroll position samples, refusing readings
 * that are incomplete or implausible. Reader::read runs readOnQueue on the serial queue, which
 * binds on first use, reads the bar, passes the numbers to sample and charges the outcome to the
 * asking budget. Binding needs a scroll area that holds still and covers enough of the window. The
 * free functions hold no state; documentSample applies similar rules to an offset measured in a
 * document instead of on a bar.
 */
#include "app/scrolling/ScrollBarPositionProbe.h"

#include "app/scrolling/ExactComparisons.h"
#include "app/scrolling/ScrollBarAccess.h"
#include "platform/log/SystemLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrune::ScrollBarPositionProbe {

using KestruneKit::ScrollBarPlace;
using KestruneKit::ScrollPositionSample;
using KestruneKit::ScrollTravelExtremity;

namespace {

// A thumb this short or shorter moves in steps too coarse to place the content.
constexpr double shortestThumb = 32;
constexpr int spentInARow = 3;
constexpr int spentInAll = 8;

} // namespace

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"capture", message);
}

// A truncated walk counts like a failed query, since what it did not visit might have changed the
// answer.
bool unfinished(const AXRead::Tally& tally)
{
    return !tally.failures().isEmpty() || tally.truncated();
}

std::optional<ScrollPositionSample> documentSample(double o, double extent, double documentHeight, double viewport,
                                                  ScrollBarPlace place)
{
    // The viewport needs no finiteness test: NaN fails the comparison, and an infinite one makes
    // the travel below negative or NaN, which is refused there.
    if (!std::isfinite(o) || !std::isfinite(extent) || !(extent > 0) || !std::isfinite(documentHeight)
        || !(viewport > 0)) {
        return std::nullopt;
    }
    const double travel = extent - viewport;
    const double d = documentHeight - viewport;
    if (!(travel > 1) || !(d > 1)) {
        return std::nullopt;
    }
    // The slack beyond either end is 1 % of the travel, at least 4 points but at most a quarter of
    // the travel. A travel of 2000 allows 20 points; a travel of 8 allows only 2.
    const double t1 = std::min(travel / 4, std::max(4.0, travel / 100));
    // The second limit matters when the extent is much larger than the document. A document of
    // 1000 in a viewport of 400 has d = 600, so offsets above 1100 are refused even if the extent
    // would allow them.
    if (!(o > -t1 && o < travel + t1) || o > documentHeight / 2 + d) {
        return std::nullopt;
    }
    const double t2 = std::min(d / 2, std::max(4.0, d / 100));
    // The extremity is judged by the document's own travel, the fraction below by the extent's.
    // With d = 600 the slack is 6, so an offset of 700 lies outside the document's travel and is
    // called interior, not end.
    const ScrollTravelExtremity where = (o > -t2 && o < d + t2) ? extremity(d, o) : ScrollTravelExtremity::interior;
    return ScrollPositionSample{std::min(1.0, o / travel),
                                std::min(1.0, std::max(std::numeric_limits<double>::min(), viewport / extent)),
                                where,
                                place,
                                KestruneKit::ScrollSampleSource::unattributed(),
                                viewport};
}

bool SteadyFrame::covers(const QRectF& window) const
{
    return scrollAreaCoversWindow(first.topLeft(), second.topLeft(), first.size(), second.size(), window);
}

std::optional<SteadyFrame> steadyFrame(AXRead::Reader& reader, const AXRead::Element& area, AXRead::Tally* tally)
{
    // Origin and size are read in turn, so another query lies between the two readings of each and
    // gives movement time to show.
    const auto firstOrigin = AXRead::position(reader, area, tally);
    const auto firstSize = AXRead::size(reader, area, tally);
    const auto secondOrigin = AXRead::position(reader, area, tally);
    const auto secondSize = AXRead::size(reader, area, tally);
    if (!firstOrigin || !firstSize || !secondOrigin || !secondSize) {
        return std::nullopt;
    }
    if (!agreeWithinOnePoint(firstOrigin->x(), secondOrigin->x())
        || !agreeWithinOnePoint(firstOrigin->y(), secondOrigin->y())
        || !agreeWithinOnePoint(firstSize->width(), secondSize->width())
        || !agreeWithinOnePoint(firstSize->height(), secondSize->height())) {
        return std::nullopt; // still moving
    }
    return SteadyFrame{QRectF(*firstOrigin, *firstSize), QRectF(*secondOrigin, *secondSize)};
}

void AskingBudget::record(bool isUnfinished)
{
    record(isUnfinished, false);
}

void AskingBudget::record(bool isUnfinished, bool settled)
{
    // A finished reading clears the row but not the total: two unfinished, one finished and two
    // more unfinished leave a row of 2 and a total of 4. Nothing here clears isSpent once it is
    // set.
    if (!isUnfinished) {
        consecutiveIncomplete = 0;
        return;
    }
    totalIncomplete += 1;
    consecutiveIncomplete = settled ? 0 : consecutiveIncomplete + 1;
    if (consecutiveIncomplete >= spentInARow || totalIncomplete >= spentInAll) {
        isSpent = true;
    }
}

ScrollTravelExtremity extremity(double travel, double offset)
{
    if (!(travel > 0)) {
        return ScrollTravelExtremity::noTravel;
    }
    // A travel of 1000 has a tolerance of 10, so 990 is the end and 989 is interior. Half the
    // travel is the upper limit, which keeps the two end zones of a short travel from overlapping.
    const double tolerance = std::min(travel / 2, std::max(4.0, travel / 100));
    const double remaining = travel - offset;
    // Comparing offset with remaining settles the exact middle: with a travel of 6 and an offset
    // of 3, both lie within the tolerance of 3, yet the result is interior.
    if (offset > remaining && remaining <= tolerance) {
        return ScrollTravelExtremity::end;
    }
    if (offset <= tolerance && offset < remaining) {
        return ScrollTravelExtremity::start;
    }
    return ScrollTravelExtremity::interior;
}

std::optional<Columns> columnFraction(double x, double width, const QRectF& in)
{
    if (!std::isfinite(x) || !std::isfinite(width) || !(width > 0) || !(in.width() > 0) || !std::isfinite(in.x())
        || !std::isfinite(in.width())) {
        return std::nullopt;
    }
    const auto clamp = [](double v) { return std::max(0.0, std::min(v, 1.0)); };
    // In a frame starting at 100 and 800 wide, a bar at 884 that is 16 wide spans 0.98 to 1. A bar
    // wholly outside clamps to an empty span and gives none.
    const double lower = clamp((x - in.x()) / in.width());
    const double upper = clamp((x + width - in.x()) / in.width());
    if (!(upper > lower)) {
        return std::nullopt;
    }
    return Columns{lower, upper};
}

// The travel must be positive, which sample ensures before calling, because it is the divisor. For
// a travel of 300 the tolerance is 3: an offset of 303 gives 1, while 304 gives none. A NaN offset
// fails the range test too.
std::optional<double> thumbValue(double travel, double offset)
{
    const double tolerance = std::max(travel / 100, 1.0);
    if (!(offset >= -tolerance && offset <= travel + tolerance)) {
        return std::nullopt;
    }
    return std::clamp(offset / travel, 0.0, 1.0);
}

std::optional<ScrollPositionSample> sample(double barHeight, double thumbHeight, double thumbOffset,
                                           std::optional<Columns> column)
{
    if (!std::isfinite(barHeight) || !std::isfinite(thumbHeight) || !std::isfinite(thumbOffset) || !(barHeight > 0)
        || !(thumbHeight > 0) || barHeight < thumbHeight) {
        return std::nullopt;
    }
    const double travel = barHeight - thumbHeight;
    double value = 0;
    ScrollTravelExtremity where = ScrollTravelExtremity::noTravel;
    // The shortest-thumb rule applies only where there is travel, so a small bar filled by its
    // thumb still yields a sample with no travel.
    if (travel > 0) {
        if (thumbHeight <= shortestThumb) {
            return std::nullopt;
        }
        const auto fraction = thumbValue(travel, thumbOffset);
        if (!fraction) {
            return std::nullopt;
        }
        value = *fraction;
        where = extremity(travel, thumbOffset);
    } else if (std::abs(thumbOffset) > 1) {
        // A thumb that fills its bar has nowhere to go, so an offset of more than a point
        // contradicts the sizes.
        return std::nullopt;
    }
    // A bar of 400 with a thumb of 100 at 150 gives a value of 150 / 300 = 0.5 and a visible share
    // of 0.25. The viewport's height stays empty because the bar's geometry does not carry it.
    return ScrollPositionSample{value,
                                thumbHeight / barHeight,
                                where,
                                column ? ScrollBarPlace::columns(column->lower, column->upper) : ScrollBarPlace::unknown(),
                                KestruneKit::ScrollSampleSource::unattributed(),
                                std::nullopt};
}

Reader::Reader(qint32 ownerPid, QRectF windowFrame, std::shared_ptr<AXRead::Reader> reader)
    : m_windowFrame(windowFrame)
    , m_ownerPid(ownerPid)
    , m_reader(std::move(reader))
{
}

std::optional<ScrollPositionSample> Reader::read()
{
    return m_queue.sync([this] { return readOnQueue(); });
}

std::optional<ScrollPositionSample> Reader::readOnQueue()
{
    if (m_budget.isSpent) {
        return std::nullopt;
    }
    bind();
    if (!m_bar || !m_scrollArea) {
        return std::nullopt;
    }
    AXRead::Tally tally;
    const auto geometry = ScrollBarAccess::readBar(*m_reader, *m_bar, *m_scrollArea, &tally);
    const bool isUnfinished = unfinished(tally);
    std::optional<ScrollPositionSample> result;
    // Geometry from a reading with recorded failures is dropped. A finished reading that sample
    // refuses also returns none, but it costs no budget.
    if (geometry && !isUnfinished) {
        result = sample(geometry->barHeight, geometry->thumbHeight, geometry->thumbOffset, m_boundBarColumnFraction);
    }
    const bool wasSpent = m_budget.isSpent;
    m_budget.record(isUnfinished);
    // Once spent, later calls return at the top, so this line is logged once per reader.
    if (!wasSpent && m_budget.isSpent) {
        log(QStringLiteral("scroll position probe stopped asking, too many readings it could not finish"));
    }
    return result;
}

void Reader::bind()
{
    if (m_didResolve) {
        return;
    }
    // Set before the attempt, so a failed binding is not retried and later readings give none
    // without asking again.
    m_didResolve = true;
    AXRead::Reader& reader = *m_reader;
    AXRead::Tally tally;
    const auto area =
        AXRead::scrollArea(reader, m_ownerPid, m_windowFrame.center(), &tally, ScrollBarAccess::isScrollArea);
    // Dereferences the area, so it may run only after the area has been tested, as the order of
    // the condition below ensures.
    const auto geometryAgrees = [&]() -> bool {
        const auto steady = steadyFrame(reader, *area, &tally);
        if (!steady) {
            return false;
        }
        if (!steady->covers(m_windowFrame)) {
            log(QStringLiteral("scroll position probe refused the scroll area under the wheel point (covers too "
                               "little of the window to speak for it)"));
            return false;
        }
        return true;
    };
    if (area && !unfinished(tally) && geometryAgrees()) {
        const auto bar = ScrollBarAccess::verticalScrollBar(reader, *area, &tally);
        // The tally has gathered everything since the search began, so a failure during the bar
        // search refuses even a bar that was found.
        if (bar && !unfinished(tally)) {
            m_bar = bar;
            m_scrollArea = area;
            // The column is optional: if it cannot be worked out, the bar stays bound and its
            // samples carry an unknown place.
            m_boundBarColumnFraction = bindColumn(*bar);
        }
    }
    log(m_bar ? QStringLiteral("scroll position probe bound the bar under the wheel point")
              : QStringLiteral("scroll position probe found no scroll bar it may read"));
}

std::optional<Columns> Reader::bindColumn(const AXRead::Element& bar) const
{
    AXRead::Reader& reader = *m_reader;
    AXRead::Tally tally;
    const auto top = ScrollBarAccess::topLevel(reader, bar, &tally);
    if (!top) {
        return std::nullopt;
    }
    // The top level's origin is read before and after the rest. If the window moved in between,
    // the bar's position and the window's would belong to different moments and the fraction would
    // be wrong.
    const auto topOrigin = AXRead::position(reader, *top, &tally);
    const auto barOrigin = AXRead::position(reader, bar, &tally);
    const auto barSize = AXRead::size(reader, bar, &tally);
    const auto topSize = AXRead::size(reader, *top, &tally);
    const auto topOriginAgain = AXRead::position(reader, *top, &tally);
    if (!topOrigin || !barOrigin || !barSize || !topSize || !topOriginAgain) {
        return std::nullopt;
    }
    // Written to fail for a NaN as well.
    if (!(std::abs(topOrigin->x() - topOriginAgain->x()) <= 1) || !(std::abs(topOrigin->y() - topOriginAgain->y()) <= 1)
        || unfinished(tally)) {
        return std::nullopt;
    }
    return columnFraction(barOrigin->x(), barSize->width(), QRectF(*topOrigin, *topSize));
}

} // namespace Kestrune::ScrollBarPositionProbe

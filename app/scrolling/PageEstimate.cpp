/*
 * Turns the state of a window's vertical scroll bar into a count of pages. The overload without a
 * reader hands the shared one to the overload that walks from the window to its largest scroll
 * area and on to that area's bar. The numbers read there go to scrollPages, which is plain
 * arithmetic and asks nothing of the accessibility tree. The outcome is logged with or without an
 * estimate.
 */
#include "app/scrolling/PageEstimate.h"

#include "app/scrolling/ScrollBarAccess.h"
#include "platform/log/SystemLog.h"

#include <algorithm>
#include <cmath>

namespace Kestrune {

using KestruneKit::ScrollDirection;

namespace {

constexpr double mostPages = 99999;

QString directionName(ScrollDirection direction)
{
    return direction == ScrollDirection::down ? QStringLiteral("down") : QStringLiteral("up");
}

} // namespace

std::optional<qint64> scrollPages(double barHeight, double thumbHeight, double thumbOffset, ScrollDirection direction)
{
    if (!std::isfinite(barHeight) || !std::isfinite(thumbHeight) || !std::isfinite(thumbOffset) || !(thumbHeight > 0)
        || !(barHeight > thumbHeight)) {
        return std::nullopt;
    }
    const double travel = barHeight - thumbHeight;
    // An offset beyond either end counts as that end. The checks above keep travel positive, so
    // the bounds are in the order std::clamp requires.
    const double offset = std::clamp(thumbOffset, 0.0, travel);
    const double distance = direction == ScrollDirection::up ? offset : travel - offset;
    // A bar of 100 with a thumb of 25 at offset 0 gives 0.75 / 0.25 = 3 going down, so 4 is
    // returned; going up it gives 0, so 1 is returned.
    const double pages = (distance / barHeight) / (thumbHeight / barHeight);
    // A tiny thumb in a huge bar can make the divisor underflow to zero, so the quotient is tested
    // again although the inputs were finite.
    if (!std::isfinite(pages) || pages > mostPages) {
        return std::nullopt;
    }
    // Checked above: the count fits, and is never converted from a number that is not finite.
    return static_cast<qint64>(std::ceil(pages)) + 1;
}

std::optional<qint64> estimatedScrollPages(qint32 ownerPid, ScrollDirection direction, const QRectF& windowFrame)
{
    return estimatedScrollPages(*AXRead::sharedReader(), ownerPid, direction, windowFrame);
}

std::optional<qint64> estimatedScrollPages(AXRead::Reader& reader, qint32 ownerPid, ScrollDirection direction,
                                           const QRectF& windowFrame)
{
    std::optional<ScrollBarAccess::BarGeometry> geometry;
    // A miss at any step leaves geometry empty, so the one test below covers all of them.
    if (const auto window = AXRead::window(reader, ownerPid, windowFrame, nullptr, nullptr)) {
        if (const auto area = AXRead::largestScrollArea(reader, *window, nullptr, ScrollBarAccess::isScrollArea)) {
            if (const auto bar = ScrollBarAccess::verticalScrollBar(reader, *area, nullptr)) {
                geometry = ScrollBarAccess::readBar(reader, *bar, *area, nullptr);
            }
        }
    }
    if (!geometry) {
        KestrunePlatform::SystemLog::write(u"capture", QStringLiteral("page estimate unavailable (AX)"));
        return std::nullopt;
    }
    const auto pages = scrollPages(geometry->barHeight, geometry->thumbHeight, geometry->thumbOffset, direction);
    KestrunePlatform::SystemLog::write(u"capture", QStringLiteral("page estimate %1 %2")
                                                       .arg(pages ? QString::number(*pages) : QStringLiteral("unavailable"),
                                                            directionName(direction)));
    return pages;
}

} // namespace Kestrune

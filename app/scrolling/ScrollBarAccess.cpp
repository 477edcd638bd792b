/*
 * Finds the vertical scroll bar of a scroll area in an AT-SPI tree and works out the thumb that
 * the tree does not expose. isScrollArea falls back on verticalScrollBar for elements whose role
 * does not settle the matter, and readBar passes its readings to derivedThumb, which is pure
 * arithmetic. Nothing is kept between calls. Callers that must tell a missing bar from a failed
 * query pass a tally and inspect it afterwards.
 */
#include "app/scrolling/ScrollBarAccess.h"

#include <cmath>

namespace Kestrune::ScrollBarAccess {

namespace {

const QString scrollBarRole = QStringLiteral("scroll bar");
const QString fillerRole = QStringLiteral("filler");
// AT-SPI state numbers.
constexpr int horizontalState = 14;
constexpr int verticalState = 29;

bool isVerticalBar(Reader& reader, const Element& element, Tally* tally)
{
    if (AXRead::role(reader, element, tally) != scrollBarRole) {
        return false;
    }
    const auto extents = AXRead::frame(reader, element, tally);
    if (!extents || !(extents->width() > 0) || !(extents->height() > 0)) {
        return false; // hidden: GTK answers unknown extents, Qt empty ones
    }
    // An explicit orientation wins over the shape, so a vertical bar squeezed wider than tall is
    // still accepted.
    if (const auto states = reader.state(element, AXRead::timeoutOf(AXRead::messagingTimeout))) {
        if ((*states >> verticalState) & 1U) {
            return true;
        }
        if ((*states >> horizontalState) & 1U) {
            return false;
        }
    } else {
        // This query goes to the reader directly and takes no tally, so its error is recorded by
        // hand; otherwise the caller would take the failure for a plain "not vertical".
        if (tally) {
            tally->record(states.error());
        }
        return false;
    }
    // Qt sets neither orientation: the bar's shape tells.
    return extents->height() > extents->width();
}

} // namespace

std::optional<Element> verticalScrollBar(Reader& reader, const Element& scrollArea, Tally* tally)
{
    const auto children = AXRead::elements(reader, scrollArea, AXRead::childrenAttribute, tally);
    if (!children) {
        return std::nullopt;
    }
    // The first match in tree order wins, and a filler's children are searched before the filler's
    // next sibling.
    for (const Element& child : *children) {
        const auto role = AXRead::role(reader, child, tally);
        if (role == scrollBarRole && isVerticalBar(reader, child, tally)) {
            return child;
        }
        if (role != fillerRole) {
            continue;
        }
        const auto inner = AXRead::elements(reader, child, AXRead::childrenAttribute, tally);
        // A filler whose children cannot be read counts as empty, so the search goes on to the
        // next child. Roles are not tested here because isVerticalBar does that itself.
        for (const Element& grandchild : inner.value_or(QList<Element>{})) {
            if (isVerticalBar(reader, grandchild, tally)) {
                return grandchild;
            }
        }
    }
    return std::nullopt;
}

bool isScrollArea(Reader& reader, const Element& element, Tally* tally)
{
    const auto role = AXRead::role(reader, element, tally);
    if (!role) {
        return false;
    }
    // A web document scrolls itself and shows no scroll pane.
    if (*role == AXRead::scrollAreaRole || *role == AXRead::webAreaRole) {
        return true;
    }
    // Windows and applications hold scroll areas rather than being one.
    if (*role == AXRead::windowRole || *role == QLatin1String("application") || *role == scrollBarRole) {
        return false;
    }
    // The costliest test comes last: it queries the children and perhaps the grandchildren, while
    // the role tests above share one query.
    return verticalScrollBar(reader, element, tally).has_value();
}

std::optional<Element> topLevel(Reader& reader, const Element& element, Tally* tally)
{
    std::optional<Element> current = AXRead::parent(reader, element, tally);
    // The budget bounds the climb, so a very deep or circular parent chain ends in none. An
    // ancestor whose role cannot be read is passed over and the climb continues.
    for (int budget = AXRead::parentBudget; current && budget > 0; --budget) {
        if (AXRead::role(reader, *current, tally) == AXRead::windowRole) {
            return current;
        }
        current = AXRead::parent(reader, *current, tally);
    }
    return std::nullopt;
}

std::optional<BarGeometry> derivedThumb(const QRectF& bar, double viewportHeight,
                                        const KestrunePlatform::AccessibleValue& value)
{
    const double barHeight = bar.height();
    const double range = value.maximum - value.minimum;
    const double position = value.current - value.minimum;
    // Checking the differences also catches an infinite or NaN minimum, maximum or current value.
    // A position outside the range is let through and gives an offset outside the travel, which
    // the users of the geometry judge for themselves.
    for (const double v : {bar.y(), barHeight, viewportHeight, range, position}) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    if (!(barHeight > 0) || !(viewportHeight > 0) || range < 0) {
        return std::nullopt;
    }
    // A bar of 400 with a viewport of 500 and a range of 1500 gives a thumb of 400 * 500 / 2000 =
    // 100; at position 750 the offset is 0.5 * 300 = 150.
    const double thumbHeight = barHeight * viewportHeight / (range + viewportHeight);
    // With no range the thumb fills the bar, and the test avoids dividing zero by zero.
    const double offset = range > 0 ? position / range * (barHeight - thumbHeight) : 0;
    // The product of two large finite heights can still overflow.
    if (!std::isfinite(thumbHeight) || !std::isfinite(offset)) {
        return std::nullopt;
    }
    return BarGeometry{bar.y(), barHeight, offset, thumbHeight};
}

std::optional<BarGeometry> readBar(Reader& reader, const Element& bar, const Element& scrollArea, Tally* tally)
{
    // All three queries run before any is tested, so one failure does not hide another from the
    // tally.
    const auto barFrame = AXRead::frame(reader, bar, tally);
    const auto value = AXRead::numericValue(reader, bar, tally);
    const auto viewport = AXRead::frame(reader, scrollArea, tally);
    if (!barFrame || !value || !viewport) {
        return std::nullopt;
    }
    // The value counts the same screen pixels as the extents, which AXRead gives in points.
    const double scale = AXRead::pixelsPerPoint();
    // At two pixels per point, a value of 1500 in 0 to 3000 becomes 750 in 0 to 1500, comparable
    // with the viewport's height.
    const KestrunePlatform::AccessibleValue points{value->minimum / scale, value->maximum / scale, value->current / scale};
    return derivedThumb(*barFrame, viewport->height(), points);
}

} // namespace Kestrune::ScrollBarAccess

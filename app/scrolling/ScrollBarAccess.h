#pragma once

#include "app/common/AXRead.h"

#include <QRectF>

#include <optional>

namespace Kestrune {

// How the scroll probes find and measure a scroll bar in another application's AT-SPI tree, kept
// in one place for the bar reader and the page estimate.
//
// The toolkits differ: GTK 3 shows a "scroll pane" holding its two scroll bars; Qt shows no
// scroll pane at all, its scroll areas are text elements or fillers whose filler children hold
// the bars. So a scroll area is a scroll pane, or any element with a vertical scroll bar among
// its children or its fillers' children. AT-SPI exposes no thumb either: the thumb is derived
// from the bar's extents, its value range and the scroll area's height (the viewport).
namespace ScrollBarAccess {

using AXRead::Element;
using AXRead::Reader;
using AXRead::Tally;

// The scroll area test for AXRead's walks.
bool isScrollArea(Reader& reader, const Element& element, Tally* tally);
// The scroll area's vertical scroll bar: a child, or a child of a filler child, whose role is
// "scroll bar", that is vertical (by its state, or taller than wide where the toolkit sets no
// orientation) and has a size on screen.
std::optional<Element> verticalScrollBar(Reader& reader, const Element& scrollArea, Tally* tally);
// The nearest frame, window or dialog above an element.
std::optional<Element> topLevel(Reader& reader, const Element& element, Tally* tally);

// A bar and its thumb along the bar, in global points.
struct BarGeometry {
    double barY = 0;
    double barHeight = 0;
    double thumbOffset = 0; // from the top of the bar
    double thumbHeight = 0;
};

// The thumb a bar of `bar` would show for a viewport of `viewportHeight` scrolled to `value`,
// all in points: the thumb's share of the bar is the viewport's share of the document (range
// plus viewport), and its offset the value's share of the range. None for numbers that are not
// finite, a range below zero, or sizes that are not positive.
std::optional<BarGeometry> derivedThumb(const QRectF& bar, double viewportHeight,
                                        const KestrunePlatform::AccessibleValue& value);

// Reads the bar's extents and value and the scroll area's extents and derives the thumb; none
// when a read gives nothing (failures recorded in the tally) or the numbers make no thumb.
std::optional<BarGeometry> readBar(Reader& reader, const Element& bar, const Element& scrollArea, Tally* tally);

} // namespace ScrollBarAccess
} // namespace Kestrune

#pragma once

#include "kit/overlay/ElementNode.h"
#include "kit/overlay/ElementTree.h"

#include <QPointF>
#include <QRectF>
#include <QStringList>

#include <optional>
#include <vector>

namespace KestruneKit {

// Builds the chain of ever larger elements that enclose the hit element inside a window, each
// frame clipped to the window and the screen. The walk goes up through the tree's parents and ends
// at the window itself, at a stop role, at an element covering the whole window, at the top of the
// tree or after a fixed number of elements (which also ends a tree whose parents loop).
namespace ElementSnapResolver {

// Roles that end the walk; the element itself is not taken.
inline const QStringList stopRoles{QStringLiteral("AXWindow"), QStringLiteral("AXSheet"),
                                   QStringLiteral("AXDrawer"), QStringLiteral("AXPopover")};
// Elements examined at most, the hit element included.
inline constexpr int maximumSteps = 64;
// A candidate's least width and height after clipping.
inline constexpr double minimumSide = 24;
// A candidate whose four edges all lie this close to an entry already taken is left out.
inline constexpr double duplicateTolerance = 2;
// An element whose four edges all lie this close to the window's is the window.
inline constexpr double windowTolerance = 0.5;

// The chain, innermost first, from a known hit element. The clip defaults to the window's frame;
// it is intersected with the window's frame in any case.
std::vector<ElementNode> resolve(ElementTree& tree, const std::optional<ElementNode>& hit,
                                 const std::optional<QRectF>& clip, const QRectF& window);

// The same, asking the tree for the element under a global point first.
std::vector<ElementNode> resolve(ElementTree& tree, QPointF at, const std::optional<QRectF>& clip,
                                 const QRectF& window);

} // namespace ElementSnapResolver
} // namespace KestruneKit

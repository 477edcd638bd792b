/*
 * Walks from the hit element up through its parents and collects the clipped frames, innermost
 * first. Reaching the window ends the walk, while a frame that is unreadable, too small or too
 * close to one already taken is passed over and the walk goes on to its parent. The overload for a
 * point only looks up the hit and hands it to the other one.
 */
#include "kit/overlay/ElementSnapResolver.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit::ElementSnapResolver {

namespace {

// The overlap of two rectangles, none when they do not meet. Rectangles that only touch give an
// empty overlap rather than none.
std::optional<QRectF> intersection(const QRectF& a, const QRectF& b)
{
    const QRectF r = a.normalized();
    const QRectF s = b.normalized();
    const double x0 = std::max(r.left(), s.left());
    const double x1 = std::min(r.right(), s.right());
    const double y0 = std::max(r.top(), s.top());
    const double y1 = std::min(r.bottom(), s.bottom());
    if (!(x0 <= x1) || !(y0 <= y1)) {
        return std::nullopt;
    }
    return QRectF(x0, y0, x1 - x0, y1 - y0);
}

// Every edge of one rectangle within the tolerance of the other's, inclusively.
bool edgesWithin(const QRectF& a, const QRectF& b, double tolerance)
{
    const QRectF r = a.normalized();
    const QRectF s = b.normalized();
    return std::abs(r.left() - s.left()) <= tolerance && std::abs(r.top() - s.top()) <= tolerance
        && std::abs(r.right() - s.right()) <= tolerance && std::abs(r.bottom() - s.bottom()) <= tolerance;
}

bool isReadable(const QRectF& frame)
{
    return std::isfinite(frame.x()) && std::isfinite(frame.y()) && std::isfinite(frame.width())
        && std::isfinite(frame.height()) && frame.width() >= 0 && frame.height() >= 0;
}

} // namespace

std::vector<ElementNode> resolve(ElementTree& tree, const std::optional<ElementNode>& hit,
                                 const std::optional<QRectF>& clip, const QRectF& window)
{
    std::vector<ElementNode> chain;
    // None when the clip lies wholly outside the window; no element can then be taken.
    const std::optional<QRectF> workingClip = intersection(window, clip.value_or(window));
    std::optional<ElementNode> current = hit;

    for (int step = 1; current; ++step) {
        if (stopRoles.contains(current->role)) {
            break;
        }
        if (current->frame && isReadable(*current->frame)) {
            const QRectF& frame = *current->frame;
            if (edgesWithin(frame, window, windowTolerance)) {
                break;
            }
            // An element reaching beyond the window fails the first test but covers the window
            // once clipped to it, so it ends the walk too.
            const auto insideWindow = intersection(frame, window);
            if (insideWindow && edgesWithin(*insideWindow, window, windowTolerance)) {
                break;
            }
            const auto clipped = workingClip ? intersection(frame, *workingClip) : std::nullopt;
            const bool largeEnough = clipped && clipped->width() >= minimumSide && clipped->height() >= minimumSide;
            const auto isNear = [&](const ElementNode& entry) {
                // Both frames hold a value here: entries are stored with one, and `largeEnough` is
                // tested before this runs.
                return edgesWithin(*entry.frame, *clipped, duplicateTolerance);
            };
            // The inner element wins: after an entry spanning x 10 to 110, a parent spanning 8 to
            // 112 with the same top and bottom is 2 off on each side and is dropped.
            const bool duplicate = largeEnough && std::any_of(chain.begin(), chain.end(), isNear);
            if (largeEnough && !duplicate) {
                chain.push_back(ElementNode{current->id, current->role, *clipped});
            }
        }
        // Checked before the parent is asked for, so 64 elements need at most 63 `parent` calls.
        if (step >= maximumSteps) {
            break;
        }
        current = tree.parent(*current);
    }
    return chain;
}

std::vector<ElementNode> resolve(ElementTree& tree, QPointF at, const std::optional<QRectF>& clip,
                                 const QRectF& window)
{
    return resolve(tree, tree.element(at), clip, window);
}

} // namespace KestruneKit::ElementSnapResolver

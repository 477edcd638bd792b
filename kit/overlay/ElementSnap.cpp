/*
 * Moves `depth` through the chain and reads the frame there; a depth outside the chain selects
 * nothing.
 */
#include "kit/overlay/ElementSnap.h"

namespace KestruneKit {

std::optional<QRectF> ElementSnap::selected() const
{
    if (depth < 0 || static_cast<std::size_t>(depth) >= chain.size()) {
        return std::nullopt;
    }
    return chain[static_cast<std::size_t>(depth)].frame;
}

void ElementSnap::cycle()
{
    if (chain.empty()) {
        return;
    }
    const int positions = static_cast<int>(chain.size()) + 1;
    // With 3 entries there are 4 positions, so depth 3 wraps to 0; a negative remainder is shifted
    // back into range.
    depth = ((depth + 1) % positions + positions) % positions;
}

void ElementSnap::adopt(const ElementSnap& previous)
{
    if (!chain.empty() && !previous.chain.empty() && chain.front().id == previous.chain.front().id
        && previous.depth <= static_cast<int>(chain.size())) {
        depth = previous.depth;
    }
}

} // namespace KestruneKit

#pragma once

#include "kit/overlay/ElementNode.h"

#include <QRectF>

#include <optional>
#include <vector>

namespace KestruneKit {

// The chosen element of a snap chain. Tab steps outwards through the chain, then to the whole
// window, then back to the innermost entry.
struct ElementSnap {
    // Innermost first, each frame already clipped.
    std::vector<ElementNode> chain;
    // The chosen entry; the chain's length means the whole window.
    int depth = 0;
    // The element that was hit when the chain was built.
    std::optional<qint64> hitID;

    // The chosen entry's frame, none at the whole-window position.
    std::optional<QRectF> selected() const;
    void cycle();
    // A freshly built snap keeps the previous snap's depth when both chains start with the same
    // element and that depth still fits, so a chosen outer element survives small pointer moves.
    void adopt(const ElementSnap& previous);

    friend bool operator==(const ElementSnap&, const ElementSnap&) = default;
};

} // namespace KestruneKit

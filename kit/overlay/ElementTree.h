#pragma once

#include "kit/overlay/ElementNode.h"

#include <QPointF>

#include <optional>

namespace KestruneKit {

// Another application's accessibility hierarchy, as element snapping walks it. The application
// implements it over its accessibility reads. Either call may answer none at any time: nothing
// there, a failed read, or the tree's time budget spent.
class ElementTree {
public:
    virtual ~ElementTree() = default;

    // The element under a global point (origin top left).
    virtual std::optional<ElementNode> element(QPointF at) = 0;
    virtual std::optional<ElementNode> parent(const ElementNode& of) = 0;
};

} // namespace KestruneKit

#pragma once

#include <QRectF>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace KestruneKit {

// One accessibility element as element snapping sees it.
struct ElementNode {
    // The tree's number for the element, stable while the tree lives.
    qint64 id = 0;
    // The accessibility role, such as "AXWindow".
    QString role;
    // Global coordinates, origin top left; none when the frame could not be read.
    std::optional<QRectF> frame;

    // Same id, same role text and exactly equal frames (or both unknown).
    friend bool operator==(const ElementNode& a, const ElementNode& b);
};

} // namespace KestruneKit

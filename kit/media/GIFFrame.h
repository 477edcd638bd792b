#pragma once

#include <QByteArray>
#include <QRect>

#include <optional>

namespace KestruneKit {

// One GIF image: where it lies on the canvas, its palette indices (row-major), how long it stays
// and the index that leaves the canvas below unchanged (none for an opaque image).
struct GIFFrame {
    QRect rect;
    QByteArray indices;
    int delayCentiseconds = 0;
    std::optional<uchar> transparentIndex;

    friend bool operator==(const GIFFrame&, const GIFFrame&) = default;
};

} // namespace KestruneKit

#pragma once

#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

namespace KestruneKit {

// One recognised line of text. Boxes are normalised to the whole image (0 to 1) with the origin
// at the image's bottom-left corner, so a QRectF's y() here is the box's bottom edge.
struct RecognizedLine {
    QString text;
    QRectF boundingBox;
    double confidence = 0; // the recogniser's single-precision confidence, widened
    // One box per character (grapheme cluster) of text, in text order; empty for an empty text;
    // none when the recogniser could not give a box for every character.
    std::optional<std::vector<QRectF>> characterBoxes;

    friend bool operator==(const RecognizedLine&, const RecognizedLine&) = default;
};

} // namespace KestruneKit

#pragma once

#include "kit/detection/BarcodeSymbology.h"

#include <QRectF>
#include <QString>

#include <optional>

namespace KestruneKit {

// One detected code. The box is normalised to the whole image (0 to 1, origin at the
// bottom-left corner).
struct RecognizedBarcode {
    std::optional<QString> payload; // none when the reader gives no text
    BarcodeSymbology symbology;
    QRectF boundingBox;
    double confidence = 0;
    std::optional<qsizetype> payloadByteCount; // none when the reader gives no raw bytes

    friend bool operator==(const RecognizedBarcode&, const RecognizedBarcode&) = default;
};

} // namespace KestruneKit

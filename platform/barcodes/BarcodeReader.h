#pragma once

#include <QImage>
#include <QRectF>
#include <QString>

#include <expected>
#include <optional>
#include <vector>

namespace KestrunePlatform {

// One code read in an image.
struct BarcodeObservation {
    std::optional<QString> payload; // the decoded text; none for binary content
    QString symbology;              // the reader's name of the format ("QRCode", "EAN-13", ...)
    QRectF boundingBox;             // normalised to the image, origin at the bottom-left corner
    float confidence = 0;
    std::optional<qsizetype> payloadByteCount; // none when the reader gives no raw bytes
};

struct BarcodeReadError {
    QString message;
};

// Reads every barcode and two-dimensional code of every format it knows in one image.
// ZXing has no notion of confidence: a code it decodes has passed its error correction or check
// digits, so every observation carries `decodedConfidence`.
namespace BarcodeReader {

inline constexpr float decodedConfidence = 1.0f;

std::expected<std::vector<BarcodeObservation>, BarcodeReadError> read(const QImage& image);

} // namespace BarcodeReader
} // namespace KestrunePlatform

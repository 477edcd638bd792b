#pragma once

#include <QRect>
#include <QSize>
#include <QString>

namespace KestruneKit {

// Why a detector gave no result. None of these carries recognised text or a payload.
struct DetectionError {
    enum class Kind {
        cancelled,         // the caller cancelled the operation
        bandCrop,          // a band of text recognition could not be cut out (rect)
        tileCrop,          // a barcode tile could not be cut out (rect)
        downscale,         // the barcode whole-image pass could not be rendered (size)
        downsample,        // a face canvas or its image could not be made (size)
        imageCrop,         // a face window could not be cut out (rect)
        recognitionFailed, // the platform's recogniser failed (detail)
    };

    Kind kind = Kind::cancelled;
    QRect rect;     // pixels from the image's top-left corner, for the crop kinds
    QSize size;     // the target size, for downscale and downsample
    QString detail; // the platform's message, for recognitionFailed

    static DetectionError cancellation() { return {Kind::cancelled, {}, {}, {}}; }
    static DetectionError crop(Kind kind, QRect rect) { return {kind, rect, {}, {}}; }
    static DetectionError sized(Kind kind, QSize size) { return {kind, {}, size, {}}; }
    static DetectionError recognition(QString detail) { return {Kind::recognitionFailed, {}, {}, std::move(detail)}; }

    friend bool operator==(const DetectionError&, const DetectionError&) = default;
};

} // namespace KestruneKit

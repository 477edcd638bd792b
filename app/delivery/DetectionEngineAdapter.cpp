/*
 * Runs the kit's image scan for the scan queue and turns a structured failure into one sentence of
 * text, so the caller gets either the findings or a message, not the kit's own error type.
 */
#include "app/delivery/DetectionEngineAdapter.h"

#include "kit/core/CancellationToken.h"
#include "kit/detection/IntelligenceEngine.h"

namespace Kestrune {

std::expected<std::vector<KestruneKit::Finding>, QString> DetectionEngineAdapter::scan(const QImage& image,
                                                                                  const KestruneKit::CancellationToken& token)
{
    auto result = KestruneKit::IntelligenceEngine::scan(image, token);
    if (!result) {
        return std::unexpected(describe(result.error()));
    }
    return std::move(*result);
}

QString DetectionEngineAdapter::describe(const KestruneKit::DetectionError& error)
{
    using Kind = KestruneKit::DetectionError::Kind;
    // There is no default label, so the compiler can warn when a new kind has no text; a value
    // that matches no case falls through to the general message below.
    switch (error.kind) {
    case Kind::cancelled:
        return QStringLiteral("the scan was cancelled");
    case Kind::bandCrop:
    case Kind::tileCrop:
    case Kind::imageCrop:
        return QStringLiteral("a part of the image could not be cut out");
    case Kind::downscale:
    case Kind::downsample:
        return QStringLiteral("the image could not be reduced for scanning");
    case Kind::recognitionFailed:
        return QStringLiteral("text recognition failed (%1)").arg(error.detail);
    }
    return QStringLiteral("the scan failed");
}

} // namespace Kestrune

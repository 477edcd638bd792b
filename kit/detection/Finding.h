#pragma once

#include "kit/core/RawValue.h"

#include <QRectF>
#include <QString>

#include <optional>

namespace KestruneKit {

// The kind of a piece of sensitive content.
enum class FindingType { email, phone, creditCard, apiKey, face, barcode };

constexpr auto rawValueTable(FindingType)
{
    return std::to_array<RawValueEntry<FindingType>>({
        {FindingType::email, "email"},
        {FindingType::phone, "phone"},
        {FindingType::creditCard, "creditCard"},
        {FindingType::apiKey, "apiKey"},
        {FindingType::face, "face"},
        {FindingType::barcode, "barcode"},
    });
}

// One detected piece of sensitive content. The box is normalised to the whole image (0 to 1 on
// both axes) with its origin at the image's bottom-left corner and y growing upwards; consumers
// turn it into top-left pixel rectangles themselves.
struct Finding {
    FindingType type = FindingType::email;
    QRectF boundingBox;
    double confidence = 0;
    std::optional<QString> matchedText;
    std::optional<QString> rawPayload; // an empty payload is not the same as none
    // How far a redaction of the finding may reach beyond its box (normalised as the box): for
    // text, halfway to the recognised words beside it on its line and to the lines above and
    // below, else the image's edges; none where nothing limits it.
    std::optional<QRectF> room;

    // Equal when every field is: exactly equal confidences, and optional texts both absent or
    // both present and equal.
    friend bool operator==(const Finding& a, const Finding& b)
    {
        return a.type == b.type && a.boundingBox == b.boundingBox && a.confidence == b.confidence
            && a.matchedText == b.matchedText && a.rawPayload == b.rawPayload && a.room == b.room;
    }
};

} // namespace KestruneKit

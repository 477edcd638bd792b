#pragma once

#include "kit/core/RawValue.h"

#include <QString>

namespace KestruneKit {

// The stroke weight of an annotation. The raw values are the stored form of the per-tool weights.
enum class AnnotationWeight { thin, regular, bold };

constexpr auto rawValueTable(AnnotationWeight)
{
    return std::to_array<RawValueEntry<AnnotationWeight>>({
        {AnnotationWeight::thin, "thin"},
        {AnnotationWeight::regular, "regular"},
        {AnnotationWeight::bold, "bold"},
    });
}

// "Thin", "Regular", "Bold".
QString displayName(AnnotationWeight weight);

// Line width in image pixels: 2, 4 and 8.
double strokeWidth(AnnotationWeight weight);

} // namespace KestruneKit

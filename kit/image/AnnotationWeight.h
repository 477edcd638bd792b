#pragma once

#include "kit/core/RawValue.h"

#include <QString>

namespace KestruneKit {

// The stroke weight of a mark. The raw values are also the stored form of the per-tool weight.
enum class AnnotationWeight { thin, regular, bold };

constexpr auto rawValueTable(AnnotationWeight)
{
    return std::to_array<RawValueEntry<AnnotationWeight>>({
        {AnnotationWeight::thin, "thin"},
        {AnnotationWeight::regular, "regular"},
        {AnnotationWeight::bold, "bold"},
    });
}

QString displayName(AnnotationWeight weight);

// The line width in image pixels: 2, 4 or 8.
double strokeWidth(AnnotationWeight weight);

} // namespace KestruneKit

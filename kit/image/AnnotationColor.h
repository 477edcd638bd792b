#pragma once

#include "kit/core/RawValue.h"

#include <QString>

namespace KestruneKit {

// The ink of a mark. The raw values are also the stored form of the per-tool ink setting.
enum class AnnotationColor { optic, paper, yellow, red, green };

constexpr auto rawValueTable(AnnotationColor)
{
    return std::to_array<RawValueEntry<AnnotationColor>>({
        {AnnotationColor::optic, "optic"},
        {AnnotationColor::paper, "paper"},
        {AnnotationColor::yellow, "yellow"},
        {AnnotationColor::red, "red"},
        {AnnotationColor::green, "green"},
    });
}

QString displayName(AnnotationColor color);

} // namespace KestruneKit

#pragma once

#include "kit/core/RawValue.h"

#include <QString>

namespace KestruneKit {

// The ink of an annotation. The raw values are the stored form of the per-tool ink settings.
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

// "Optic", "Paper", ...: the name the toolbar shows.
QString displayName(AnnotationColor color);

} // namespace KestruneKit

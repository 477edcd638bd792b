/*
 * Gives each weight its label and its width, which doubles from step to step.
 */
#include "kit/image/AnnotationWeight.h"

namespace KestruneKit {

QString displayName(AnnotationWeight weight)
{
    switch (weight) {
    case AnnotationWeight::thin: return QStringLiteral("Thin");
    case AnnotationWeight::regular: return QStringLiteral("Regular");
    case AnnotationWeight::bold: return QStringLiteral("Bold");
    }
    return {};
}

double strokeWidth(AnnotationWeight weight)
{
    switch (weight) {
    case AnnotationWeight::thin: return 2;
    case AnnotationWeight::regular: return 4;
    case AnnotationWeight::bold: return 8;
    }
    // A value outside the enum gets the regular width, so the result is never zero.
    return 4;
}

} // namespace KestruneKit

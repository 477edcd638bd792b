/*
 * Maps each ink to a capitalised label, kept apart from the lowercase stored values.
 */
#include "kit/image/AnnotationColor.h"

namespace KestruneKit {

QString displayName(AnnotationColor color)
{
    switch (color) {
    case AnnotationColor::optic: return QStringLiteral("Optic");
    case AnnotationColor::paper: return QStringLiteral("Paper");
    case AnnotationColor::yellow: return QStringLiteral("Yellow");
    case AnnotationColor::red: return QStringLiteral("Red");
    case AnnotationColor::green: return QStringLiteral("Green");
    }
    // Reached only by a value outside the enum, which gets a null string.
    return {};
}

} // namespace KestruneKit

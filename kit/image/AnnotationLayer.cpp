/*
 * Builds a layer whose random id keeps two otherwise identical marks unequal.
 */
#include "kit/image/AnnotationLayer.h"

namespace KestruneKit {

AnnotationLayer::AnnotationLayer(AnnotationKind kind, AnnotationColor color, double strokeWidth)
    : id(QUuid::createUuid()), kind(std::move(kind)), color(color), strokeWidth(strokeWidth)
{
}

} // namespace KestruneKit

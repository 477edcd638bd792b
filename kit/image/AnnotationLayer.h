#pragma once

#include "kit/image/AnnotationColor.h"
#include "kit/image/AnnotationKind.h"

#include <QUuid>

namespace KestruneKit {

// One mark on a capture. The identity stays the same across edits, undo and redo; equality
// compares every field, identity included.
struct AnnotationLayer {
    QUuid id;
    AnnotationKind kind;
    AnnotationColor color = AnnotationColor::optic;
    double strokeWidth = 0; // image pixels, normally the width of the tool's weight

    // A layer with a fresh random identity.
    AnnotationLayer(AnnotationKind kind, AnnotationColor color, double strokeWidth);

    friend bool operator==(const AnnotationLayer& a, const AnnotationLayer& b)
    {
        return a.id == b.id && a.kind == b.kind && a.color == b.color && a.strokeWidth == b.strokeWidth;
    }
};

} // namespace KestruneKit

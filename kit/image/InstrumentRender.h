#pragma once

#include "kit/image/AnnotationColor.h"

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>

namespace KestruneKit {

// Turns annotation layers into pixels, measures annotation text, and holds the annotation
// palette and font.
//
// Font sizes are in image pixels. Qt fonts only take whole pixel sizes, so the font is sized in
// points at 96 dots per inch (a point is then 4/3 pixel) and every measurement and every drawing
// surface uses that resolution.
namespace InstrumentRender {

struct RGB {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const RGB&, const RGB&) = default;
};

inline constexpr RGB bench{23, 24, 28};
inline constexpr RGB redactionInk{8, 9, 11};

// The ink of an annotation colour.
RGB rgb(AnnotationColor color);

// The colour in sRGB with the given alpha.
QColor qColor(RGB rgb, double alpha);

// The resolution fonts are sized for; surfaces that text is drawn on carry it too.
inline constexpr int textDotsPerInch = 96;

// The annotation text font at a size in image pixels: Space Grotesk SemiBold when the process
// has it, else the system font at semi-bold weight.
QFont font(double size);

// The annotation font's ascent at that size.
double ascent(double fontSize);

// The text box of a label: the origin as given, the string's typographic width (0 when empty)
// and the font's ascent + descent as height.
QRectF textBounds(const QString& string, QPointF origin, double fontSize);

} // namespace InstrumentRender
} // namespace KestruneKit

#pragma once

#include "kit/image/AnnotationColor.h"
#include "kit/image/AnnotationLayer.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <optional>

class QPainter;

namespace KestruneKit {

// Turns annotation layers into pixels, measures annotation text, and holds the annotation
// palette and font.
//
// Drawing happens through a QPainter whose user space is the image's pixel space with the origin
// at the top-left corner (for a work context that is its plain, untransformed space).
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

// Draws one layer. The source is the image a magnifier enlarges (none: the lens shows only its
// ring). False only when a redaction could not be drawn safely: under a rotated, skewed or
// degenerate transform (nothing drawn), or with geometry outside what can be covered (then the
// whole surface is covered with the redaction ink). Stroked kinds whose width is not a finite
// number draw nothing.
bool draw(const AnnotationLayer& layer, const QImage* source, QPainter& painter);

// The image with the list's redaction layers burnt in; the very same image when the list holds
// none. None when the image has no pixels, no surface can be made or a redaction fails.
std::optional<QImage> drawRedactions(const QList<AnnotationLayer>& layers, const QImage& image);

// A transparent surface to draw into, in the depth and colour space of the model image: 8 bits a
// component for 8-bit integer images, 16 bits for deeper ones, half or full floats for floating
// images; 8-bit sRGB without a model, or when the deeper surface cannot be made. None when no
// surface can be made. Surfaces carry the text resolution.
std::optional<QImage> workContext(qint64 width, qint64 height, const QImage* like);

} // namespace InstrumentRender
} // namespace KestruneKit

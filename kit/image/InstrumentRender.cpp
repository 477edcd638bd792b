/*
 * Paints annotation layers through a QPainter and builds the surfaces they are painted on. draw()
 * saves the painter, picks one helper by the layer's kind and restores the painter, so the helpers
 * may leave their pens, brushes and clips set. Text goes through font() both when it is measured
 * and when it is drawn, which keeps boxes and glyphs in step. Redactions take a stricter path:
 * drawRedaction() checks transform and geometry, works out whole-pixel edges and hands a block to
 * drawBlock(), and its result is what draw() reports. drawRedactions() copies an image into a
 * workContext() surface and gives up on the first failure.
 */
#include "kit/image/InstrumentRender.h"

#include "kit/core/RectMath.h"
#include "kit/core/Rounding.h"

#include <QColorSpace>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <numbers>

namespace KestruneKit::InstrumentRender {

namespace {

// Declared ahead of its definition because metricsDevice() calls it while building its image.
void setTextResolution(QImage& image);

// A surface at the text resolution that font metrics are read against, so that measuring never
// depends on the screen's resolution.
const QPaintDevice* metricsDevice()
{
    // Built on the first call and kept for the life of the process, so the returned pointer stays
    // valid for callers.
    static const QImage device = [] {
        QImage image(1, 1, QImage::Format_RGBA8888_Premultiplied);
        setTextResolution(image);
        return image;
    }();
    return &device;
}

void setTextResolution(QImage& image)
{
    // QImage stores its resolution in whole dots per metre: 96 / 0.0254 is 3779.5, stored as 3780,
    // which reads back as about 96.01 dots per inch.
    const int dotsPerMeter = static_cast<int>(std::lround(textDotsPerInch / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
}

QFontMetricsF metrics(double fontSize)
{
    return QFontMetricsF(font(fontSize), metricsDevice());
}

// The family that carries the annotation face, looked up once: the family named by the face's
// PostScript name, or a family registered under the face's full name.
struct AnnotationFace {
    QString family;
    QString style;
};

std::optional<AnnotationFace> annotationFace()
{
    // The first call decides for the whole run. A font registered after it is not noticed, so
    // application fonts have to be loaded before text is measured or drawn.
    static const std::optional<AnnotationFace> face = []() -> std::optional<AnnotationFace> {
        const QStringList families = QFontDatabase::families();
        if (families.contains(QStringLiteral("Space Grotesk"))
            && QFontDatabase::styles(QStringLiteral("Space Grotesk")).contains(QStringLiteral("SemiBold"))) {
            return AnnotationFace{QStringLiteral("Space Grotesk"), QStringLiteral("SemiBold")};
        }
        if (families.contains(QStringLiteral("Space Grotesk SemiBold"))) {
            // The empty style tells font() to skip setStyleName(), as the weight is already part
            // of this family name.
            return AnnotationFace{QStringLiteral("Space Grotesk SemiBold"), QString()};
        }
        return std::nullopt;
    }();
    return face;
}

} // namespace

RGB rgb(AnnotationColor color)
{
    switch (color) {
    case AnnotationColor::optic: return {87, 199, 212};
    case AnnotationColor::paper: return {238, 244, 245};
    case AnnotationColor::yellow: return {255, 196, 0};
    case AnnotationColor::red: return {229, 72, 77};
    case AnnotationColor::green: return {22, 163, 74};
    }
    // Reached when the value matches no case; it gets the same ink as optic.
    return {87, 199, 212};
}

QColor qColor(RGB rgb, double alpha)
{
    return QColor::fromRgbF(rgb.red / 255.0f, rgb.green / 255.0f, rgb.blue / 255.0f, static_cast<float>(alpha));
}

// Converts pixels to points: a size of 24 gives 24 * 72 / 96 = 18 points, which covers 24 pixels
// again on a surface that carries the text resolution. On any other resolution the glyphs would
// not match the measurements.
QFont font(double size)
{
    QFont font;
    if (const auto face = annotationFace()) {
        font = QFont(face->family);
        if (!face->style.isEmpty()) {
            font.setStyleName(face->style);
        }
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setWeight(QFont::DemiBold);
    }
    // Sizes that are not a positive finite number fall back to the smallest size Qt takes, so a
    // broken size never reaches the font engine.
    const double points = size * 72.0 / textDotsPerInch;
    font.setPointSizeF(std::isfinite(points) && points > 0 ? points : 1.0);
    return font;
}

double ascent(double fontSize)
{
    return metrics(fontSize).ascent();
}

QRectF textBounds(const QString& string, QPointF origin, double fontSize)
{
    const QFontMetricsF m = metrics(fontSize);
    const double width = string.isEmpty() ? 0.0 : m.horizontalAdvance(string);
    // The height comes from the font and not from the string, so an empty label still has a box
    // one line high.
    return {origin.x(), origin.y(), width, m.ascent() + m.descent()};
}

} // namespace KestruneKit::InstrumentRender

namespace KestruneKit::InstrumentRender {

namespace {

constexpr double highlightAlpha = 0.3;
constexpr double spotlightDimming = 0.55;
// Equal to 2^20. drawRedaction() refuses a visible area with an edge further than this from the
// origin, on either side.
constexpr double redactionLimit = 1'048'576;
// Distance between stripes measured along an axis. For 45-degree lines the perpendicular gap is
// this divided by the square root of 2, which is 5.
constexpr double hatchSpacing = 5 * std::numbers::sqrt2;

QPen strokePen(const AnnotationLayer& layer, Qt::PenCapStyle cap, Qt::PenJoinStyle join)
{
    QPen pen(qColor(rgb(layer.color), 1), layer.strokeWidth, Qt::SolidLine, cap, join);
    return pen;
}

void fillDot(QPainter& painter, QPointF center, double diameter, const QColor& color)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(center, diameter / 2, diameter / 2);
}

// The head is four stroke widths long, at least 8, but no longer than the arrow. With a stroke of
// 3 and a length of 100 the head takes 12 and the shaft 88; with a length of 6 the head takes all
// 6 and no shaft is drawn.
void drawArrow(const AnnotationKind::Arrow& arrow, const AnnotationLayer& layer, QPainter& painter)
{
    const double length = std::hypot(arrow.to.x() - arrow.from.x(), arrow.to.y() - arrow.from.y());
    // Without a direction there is no unit vector, and the division below would be by zero.
    if (length == 0) {
        return;
    }
    const double headLength = std::min(std::max(8.0, 4 * layer.strokeWidth), length);
    const QPointF unit = (arrow.to - arrow.from) / length;
    const QPointF base = arrow.to - headLength * unit;
    const QPointF normal(-unit.y(), unit.x());
    if (length > headLength) {
        painter.setPen(strokePen(layer, Qt::RoundCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        // The shaft stops at the base of the head; run on to the tip, its round cap would stick
        // out past the point.
        painter.drawLine(arrow.from, base);
    }
    QPainterPath head;
    head.setFillRule(Qt::WindingFill);
    head.moveTo(arrow.to);
    // Half the head length to either side of the base makes the head as wide as it is long.
    head.lineTo(base + 0.5 * headLength * normal);
    head.lineTo(base - 0.5 * headLength * normal);
    head.closeSubpath();
    painter.fillPath(head, qColor(rgb(layer.color), 1));
}

void drawText(const AnnotationKind::Text& text, const AnnotationLayer& layer, QPainter& painter)
{
    if (text.string.isEmpty()) {
        return;
    }
    painter.setFont(font(text.fontSize));
    painter.setPen(qColor(rgb(layer.color), 1));
    // The origin is the top-left corner of the text box; the baseline lies one ascent below it.
    painter.drawText(QPointF(text.origin.x(), text.origin.y() + ascent(text.fontSize)), text.string);
}

void drawPen(const AnnotationKind::Pen& pen, const AnnotationLayer& layer, QPainter& painter)
{
    if (pen.points.isEmpty()) {
        return;
    }
    if (pen.points.size() == 1) {
        // A single point has no segment to stroke, so it becomes a dot as wide as the stroke.
        fillDot(painter, pen.points.front(), layer.strokeWidth, qColor(rgb(layer.color), 1));
        return;
    }
    painter.setPen(strokePen(layer, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // drawPolyline() takes an int count, so a longer list is cut at INT_MAX instead of wrapping in
    // the conversion.
    painter.drawPolyline(pen.points.constData(), int(std::min<qsizetype>(pen.points.size(), INT_MAX)));
}

void drawNumber(const AnnotationKind::Number& number, const AnnotationLayer& layer, QPainter& painter)
{
    // The disc's radius is 1.25 times the font size, brought to a whole number: a font size of 20
    // gives 25, a disc 50 across. It does not grow with the number of digits.
    const double r = roundHalfAwayFromZero(1.25 * number.fontSize);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qColor(rgb(layer.color), 1));
    painter.drawEllipse(QRectF(number.center.x() - r, number.center.y() - r, 2 * r, 2 * r));

    const QString digits = QString::number(number.value);
    const QFontMetricsF m = metrics(number.fontSize);
    const double width = m.horizontalAdvance(digits);
    painter.setFont(font(number.fontSize));
    painter.setPen(qColor(redactionInk, 1));
    // Centres the line box on the disc. With an ascent of 16 and a descent of 4 the baseline lies
    // 6 below the centre, so the box runs from 10 above to 10 below.
    painter.drawText(QPointF(number.center.x() - width / 2, number.center.y() + (m.ascent() - m.descent()) / 2),
                     digits);
}

// The painter's clip bounds in user space: its clip when it has one, else the whole surface.
QRectF clipBounds(const QPainter& painter)
{
    if (painter.hasClipping()) {
        return painter.clipBoundingRect();
    }
    const QPaintDevice* device = painter.device();
    bool invertible = false;
    const QTransform inverse = painter.transform().inverted(&invertible);
    if (!device || !invertible) {
        // An empty rectangle means that no bounds can be given. drawSpotlight() then draws
        // nothing, while drawRedaction() treats it as a failure.
        return {};
    }
    return inverse.mapRect(QRectF(0, 0, device->width(), device->height()));
}

// Dims everything but the spotlight with one fill. Under the odd-even rule the inner rectangle
// lies inside two outlines and stays open, while the area around it lies inside one and is
// painted.
void drawSpotlight(const AnnotationKind::Spotlight& spotlight, QPainter& painter)
{
    const QRectF bounds = clipBounds(painter);
    if (bounds.isNull() || bounds.isEmpty()) {
        return;
    }
    const QRectF rect = RectMath::standardized(spotlight.rect);
    const double w = rect.width();
    const double h = rect.height();
    // The corner radius is 2 % of the shorter side, held between 8 and 24, then capped at half of
    // either side. A shorter side of 600 gives 12; a shorter side of 10 is raised to 8 and then
    // capped at 5.
    double radius = std::clamp(roundHalfAwayFromZero(std::min(w, h) * 0.02), 8.0, 24.0);
    radius = std::min({radius, w / 2, h / 2});
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addRect(bounds);
    // A rectangle without area adds no opening, so the whole of the bounds is dimmed.
    if (w > 0 && h > 0) {
        if (radius > 0) {
            path.addRoundedRect(rect, radius, radius);
        } else {
            path.addRect(rect);
        }
    }
    painter.fillPath(path, QColor::fromRgbF(0, 0, 0, float(spotlightDimming)));
}

// Shows the square of side R around the centre at twice its size inside a circle of radius R. The
// centre serves both as a position in the source and as a position in user space, so the two must
// share one pixel grid.
void drawMagnifier(const AnnotationKind::Magnifier& magnifier, const AnnotationLayer& layer, const QImage* source,
                   QPainter& painter)
{
    const double R = magnifier.radius;
    const QPointF c = magnifier.center;
    // Written as !(R > 0) so that a NaN radius is turned away along with zero and negative ones.
    if (!(R > 0) || !std::isfinite(R) || !std::isfinite(c.x()) || !std::isfinite(c.y())) {
        return;
    }
    const QRectF lens(c.x() - R, c.y() - R, 2 * R, 2 * R);
    if (source && !source->isNull()) {
        const QRectF sample = RectMath::integral(QRectF(c.x() - R / 2, c.y() - R / 2, R, R))
                                  .intersected(QRectF(0, 0, source->width(), source->height()));
        if (!sample.isNull() && !sample.isEmpty()) {
            const QImage crop = source->copy(sample.toAlignedRect());
            painter.save();
            QPainterPath circle;
            circle.addEllipse(lens);
            painter.setClipPath(circle, Qt::IntersectClip);
            // Smoothing is turned off so that the enlarged source pixels keep hard edges.
            painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
            // Places the crop so that a source point p lands at c + 2 (p - c), even when the
            // source's border has cut the sample. With c = 10 and R = 40 the square starts at -10
            // and the sample at 0; the crop then starts at -30 + 2 * 10 = -10, which equals 10 + 2
            // * (0 - 10).
            const QPointF origin = lens.topLeft() + 2 * (sample.topLeft() - (c - QPointF(R / 2, R / 2)));
            painter.drawImage(QRectF(origin, 2 * sample.size()), crop);
            painter.restore();
        }
    }
    QPen ring(qColor(rgb(layer.color), 1), 2);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    // The ring is 2 wide and centred on its outline, so an inset of 1 puts its outer edge on the
    // lens circle.
    painter.drawEllipse(lens.adjusted(1, 1, -1, -1));
}

// ----- Redactions -----
//
// A redaction must hide every pixel it covers, whatever the transform's fractions and the
// rasteriser's anti-aliasing do at its edges. The covered pixels are therefore worked out with
// exact arithmetic and painted opaque in device space before the soft-edged shape goes on top.

struct Exact {
    double value;
    double error; // value + error is the exact result
};

// Recovers what rounding drops from a sum: 1e16 + 1 yields the value 1e16 and the error 1. The
// subtractions must run in the written order; a build that lets the compiler rearrange
// floating-point arithmetic could reduce the error to zero.
Exact twoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a x + t, exactly as a value and its error.
Exact affine(double a, double x, double t)
{
    const double product = a * x;
    // fma() rounds once, after the subtraction, so it returns the part of a * x that the rounded
    // product lost.
    const double productError = std::fma(a, x, -product);
    const Exact sum = twoSum(product, t);
    return {sum.value, sum.error + productError};
}

bool isWhole(double value)
{
    return std::floor(value) == value;
}

// The whole-number edge at or below an exact value: a value that rounded up onto a whole number
// still counts the sliver below it.
double lowEdge(Exact v)
{
    // A value of 3 with an error below 0 gives 2. A value of 2.5 needs no correction, because its
    // error is too small to carry it to a whole number.
    return std::floor(v.value) - (isWhole(v.value) && v.error < 0 ? 1 : 0);
}

// The whole-number edge at or above an exact value.
double highEdge(Exact v)
{
    return std::ceil(v.value) + (isWhole(v.value) && v.error > 0 ? 1 : 0);
}

// Pixel edges along one axis, half open: the pixels from low up to, but not including, high.
struct Span {
    double low;
    double high;
};

// The whole pixels an origin and a signed extent touch, at least one.
Span exactSpan(double origin, double extent)
{
    // A negative extent puts the far end below the origin. Origin 10.5 with extent -3 ends at 7.5
    // and gives 7 to 11; origin 2.2 with extent 1.5 ends at 3.7 and gives 2 to 4.
    const Exact end = twoSum(origin, extent);
    Span span{};
    if (extent < 0) {
        span = {lowEdge(end), std::ceil(origin)};
    } else {
        span = {std::floor(origin), highEdge(end)};
    }
    span.high = std::max(span.high, span.low + 1);
    return span;
}

// Device pixels the user-space span [low, high) covers under x -> scale x + offset.
Span deviceSpan(double low, double high, double scale, double offset)
{
    Exact a = affine(scale, low, offset);
    Exact b = affine(scale, high, offset);
    if (scale < 0) {
        // A negative scale mirrors the axis, so the ends trade places. With scale -1 and offset
        // 100 the span 10 to 20 maps to 90 and 80, and is then read as 80 to 90.
        std::swap(a, b);
    }
    Span span{lowEdge(a), highEdge(b)};
    span.high = std::max(span.high, span.low + 1);
    return span;
}

// A redaction's corners in user space, as whole numbers. drawRedaction() has already cut them to
// the visible area and made sure that x0 < x1 and y0 < y1.
struct Block {
    double x0, y0, x1, y1;
};

// Covers the whole surface. Painted in device space, so that it holds even when the visible
// area cannot be expressed in user space.
void coverSurface(QPainter& painter)
{
    const QPaintDevice* device = painter.device();
    if (!device) {
        return;
    }
    painter.save();
    // Transform, clip, blend mode and opacity could each leave pixels showing through, so all four
    // are reset before the fill.
    painter.resetTransform();
    painter.setClipping(false);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1);
    painter.fillRect(QRect(0, 0, device->width(), device->height()), qColor(redactionInk, 1));
    painter.restore();
}

// Paints in three steps: a hard-edged cover in device pixels, the rounded shape on top of it, then
// the hatch. It expects a transform that only scales and moves, since it reads just m11, m22 and
// the offsets.
void drawBlock(const Block& block, double phase, QPainter& painter)
{
    // One pixel of margin on every side keeps the rounded corners off the block. With radius 2 the
    // corner arc is centred at (2, 2) of the grown shape and the block's corner is at (1, 1),
    // about 1.41 away and so inside the arc.
    const QRectF grown(block.x0 - 1, block.y0 - 1, block.x1 - block.x0 + 2, block.y1 - block.y0 + 2);
    QPainterPath shape;
    shape.setFillRule(Qt::WindingFill);
    shape.addRoundedRect(grown, 2, 2);
    const QColor ink = qColor(redactionInk, 1);
    const QTransform transform = painter.transform();

    // Device cover: every device pixel the block touches, painted opaque without anti-aliasing.
    const Span dx = deviceSpan(block.x0, block.x1, transform.m11(), transform.dx());
    const Span dy = deviceSpan(block.y0, block.y1, transform.m22(), transform.dy());
    const QPaintDevice* device = painter.device();
    // Without a device the size is 0, which makes the area below empty and skips the cover.
    const double deviceWidth = device ? device->width() : 0;
    const double deviceHeight = device ? device->height() : 0;
    const double left = std::max(dx.low, 0.0);
    const double right = std::min(dx.high, deviceWidth);
    const double top = std::max(dy.low, 0.0);
    const double bottom = std::min(dy.high, deviceHeight);
    const bool finite = std::isfinite(left) && std::isfinite(right) && std::isfinite(top) && std::isfinite(bottom);
    if (finite && right > left && bottom > top) {
        painter.save();
        // A shape thinner than one device pixel is not used as a clip, because it could cut away
        // the very pixel the cover has to paint. At scale 0.25 a block 1 wide grows to 3, which is
        // 0.75 device pixels, so the cover is painted unclipped.
        if (std::abs(transform.m11()) * grown.width() >= 1 && std::abs(transform.m22()) * grown.height() >= 1) {
            painter.setClipPath(shape, Qt::IntersectClip);
        }
        // Comes after setClipPath(), as the shape is in user space, while the fill that follows is
        // in device pixels.
        painter.resetTransform();
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.fillRect(QRectF(left, top, right - left, bottom - top), ink);
        painter.restore();
    }

    painter.fillPath(shape, ink);

    // Hatch: faint 45-degree stripes anchored to the redaction's own corner.
    painter.save();
    painter.setClipPath(shape, Qt::IntersectClip);
    painter.setPen(QPen(qColor(rgb(AnnotationColor::optic), 0.1), 1));
    painter.setBrush(Qt::NoBrush);
    // A stripe is the line y = x - k, and k has to run from left - bottom to right - top, a range
    // of width + height. The 2 extra stripes make up for start being rounded down. A grown shape
    // of 12 by 12 gives ceil(24 / 7.07) + 2 = 6.
    const double count = std::ceil((grown.width() + grown.height()) / hatchSpacing) + 2;
    // The last k at or below left - bottom that differs from phase by a whole number of spacings.
    const double start = std::floor((grown.left() - (grown.top() + grown.height()) - phase) / hatchSpacing) * hatchSpacing
        + phase;
    QPainterPath stripes;
    for (double i = 0; i < count; ++i) {
        const double k = start + i * hatchSpacing;
        stripes.moveTo(grown.left(), grown.left() - k);
        stripes.lineTo(grown.left() + grown.width(), grown.left() + grown.width() - k);
    }
    painter.drawPath(stripes);
    painter.restore();
}

// Returns true when the redaction is painted or has nothing visible to cover. It changes opacity,
// blend mode and clipping without putting them back, and relies on the save and restore in draw().
bool drawRedaction(const AnnotationKind::Redaction& redaction, QPainter& painter)
{
    const QTransform transform = painter.transform();
    const double a = transform.m11();
    const double b = transform.m12();
    const double c = transform.m21();
    const double d = transform.m22();
    const double determinant = a * d - b * c;
    // Spans are worked out for x and y separately, which holds only while each device axis depends
    // on a single user axis. Other transforms are refused before anything is painted.
    if (determinant == 0 || !std::isfinite(determinant) || b != 0 || c != 0 || !std::isfinite(transform.dx())
        || !std::isfinite(transform.dy()) || transform.type() > QTransform::TxScale) {
        return false;
    }
    painter.setOpacity(1);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The caller's clip is set aside, so the visible area that clipBounds() returns next is the
    // whole surface.
    painter.setClipping(false);
    const QRectF visible = clipBounds(painter);

    const QRectF rect = RectMath::standardized(redaction.rect);
    const auto finiteRect = [](const QRectF& r) {
        return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
    };
    const auto fail = [&] {
        coverSurface(painter);
        return false;
    };
    if (!finiteRect(rect) || !finiteRect(visible)) {
        return fail();
    }
    const double vx0 = std::floor(visible.left());
    const double vy0 = std::floor(visible.top());
    // Rounds outwards to whole pixels: a surface 101 wide at scale 2 shows 50.5 units, and the
    // right edge becomes 51.
    const double vx1 = std::max(std::ceil(visible.right()), visible.width() > 0 ? vx0 + 1 : vx0);
    const double vy1 = std::max(std::ceil(visible.bottom()), visible.height() > 0 ? vy0 + 1 : vy0);
    const auto outside = [](double v) { return v < -redactionLimit || v > redactionLimit; };
    if (outside(vx0) || outside(vy0) || outside(vx1) || outside(vy1) || vx1 <= vx0 || vy1 <= vy0) {
        return fail();
    }
    if (rect.width() == 0 || rect.height() == 0) {
        return true;
    }
    // Takes the rectangle as stored, sign included, so that exactSpan() adds the original origin
    // and extent itself and sees the rounding error of that sum.
    const Span sx = exactSpan(redaction.rect.x(), redaction.rect.width());
    const Span sy = exactSpan(redaction.rect.y(), redaction.rect.height());
    // Two finite numbers can still add up to infinity, for example 1e308 + 1e308; the surface is
    // then covered.
    if (!std::isfinite(sx.low) || !std::isfinite(sx.high) || !std::isfinite(sy.low) || !std::isfinite(sy.high)) {
        return fail();
    }
    const Block block{std::max(sx.low, vx0), std::max(sy.low, vy0), std::min(sx.high, vx1), std::min(sy.high, vy1)};
    if (block.x1 <= block.x0 || block.y1 <= block.y0) {
        return true;
    }
    // Taken from the full rectangle and not from the visible block, so the stripes keep their
    // place when part of the redaction lies off the surface. fmod() keeps the sign: a difference
    // of -3 gives -3, and adding the spacing makes it about 4.07.
    double phase = std::fmod(rect.left() - rect.top(), hatchSpacing);
    if (!std::isfinite(phase)) {
        phase = 0;
    } else if (phase < 0) {
        phase += hatchSpacing;
    }
    drawBlock(block, phase, painter);
    return true;
}

// A transparent image over zeroed memory from the allocator: large surfaces are then zeroed by
// the system as they are first touched instead of in a separate pass. Null when the size
// overflows or the memory is refused.
QImage zeroedImage(qint64 width, qint64 height, QImage::Format format)
{
    const qint64 bytesPerPixel = QImage::toPixelFormat(format).bitsPerPixel() / 8;
    qint64 bytesPerLine = 0;
    qint64 bytes = 0;
    if (qMulOverflow(width, bytesPerPixel, &bytesPerLine) || qMulOverflow(bytesPerLine, height, &bytes)) {
        return {};
    }
    void* data = std::calloc(std::size_t(bytes), 1);
    if (!data) {
        return {};
    }
    // The image takes over the memory and calls std::free on it once its last copy is gone.
    QImage image(static_cast<uchar*>(data), int(width), int(height), bytesPerLine, format, std::free, data);
    if (image.isNull()) {
        // A null image has not taken the memory over, so it is released here.
        std::free(data);
    }
    return image;
}

bool strokeWidthDrawable(const AnnotationLayer& layer)
{
    return std::isfinite(layer.strokeWidth);
}

} // namespace

// Kinds that do not use the stroke width are tested first, so a broken width does not stop them.
// Only a redaction can turn the result to false.
bool draw(const AnnotationLayer& layer, const QImage* source, QPainter& painter)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const AnnotationKind& kind = layer.kind;
    const QColor ink = qColor(rgb(layer.color), 1);
    bool drawn = true;
    if (const auto* redaction = kind.as<AnnotationKind::Redaction>()) {
        drawn = drawRedaction(*redaction, painter);
    } else if (const auto* text = kind.as<AnnotationKind::Text>()) {
        drawText(*text, layer, painter);
    } else if (const auto* number = kind.as<AnnotationKind::Number>()) {
        drawNumber(*number, layer, painter);
    } else if (const auto* highlight = kind.as<AnnotationKind::Highlight>()) {
        painter.fillRect(RectMath::standardized(highlight->rect), qColor(rgb(layer.color), highlightAlpha));
    } else if (const auto* spotlight = kind.as<AnnotationKind::Spotlight>()) {
        drawSpotlight(*spotlight, painter);
    } else if (const auto* magnifier = kind.as<AnnotationKind::Magnifier>()) {
        drawMagnifier(*magnifier, layer, source, painter);
    } else if (!strokeWidthDrawable(layer)) {
        // Every remaining kind is stroked with the layer's width.
    } else if (const auto* arrow = kind.as<AnnotationKind::Arrow>()) {
        drawArrow(*arrow, layer, painter);
    } else if (const auto* box = kind.as<AnnotationKind::Box>()) {
        painter.setPen(strokePen(layer, Qt::FlatCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(RectMath::standardized(box->rect));
    } else if (const auto* pen = kind.as<AnnotationKind::Pen>()) {
        drawPen(*pen, layer, painter);
    } else if (const auto* ellipse = kind.as<AnnotationKind::Ellipse>()) {
        painter.setPen(strokePen(layer, Qt::FlatCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(RectMath::standardized(ellipse->rect));
    } else if (const auto* line = kind.as<AnnotationKind::Line>()) {
        // A line whose ends coincide has no length, so it is drawn as a dot as wide as the stroke.
        if (RectMath::exactlyEqual(line->from, line->to)) {
            fillDot(painter, line->from, layer.strokeWidth, ink);
        } else {
            painter.setPen(strokePen(layer, Qt::RoundCap, Qt::MiterJoin));
            painter.drawLine(line->from, line->to);
        }
    }
    painter.restore();
    return drawn;
}

std::optional<QImage> workContext(qint64 width, qint64 height, const QImage* like)
{
    // QImage takes int sizes, so anything larger is refused before it is narrowed.
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
        return std::nullopt;
    }
    QImage::Format format = QImage::Format_RGBA8888_Premultiplied;
    QColorSpace space = QColorSpace::SRgb;
    if (like && !like->isNull()) {
        const QPixelFormat pixel = like->pixelFormat();
        if (pixel.typeInterpretation() == QPixelFormat::FloatingPoint) {
            format = pixel.redSize() < 32 ? QImage::Format_RGBA16FPx4_Premultiplied
                                          : QImage::Format_RGBA32FPx4_Premultiplied;
        } else if (pixel.redSize() > 8) {
            format = QImage::Format_RGBA64_Premultiplied;
        }
        if (like->colorSpace().isValid()) {
            space = like->colorSpace();
        }
    }
    QImage image = zeroedImage(width, height, format);
    if (image.isNull() && format != QImage::Format_RGBA8888_Premultiplied) {
        image = zeroedImage(width, height, QImage::Format_RGBA8888_Premultiplied);
        // The fallback surface gives up the model's colour space together with its depth.
        space = QColorSpace::SRgb;
    }
    if (image.isNull()) {
        return std::nullopt;
    }
    image.setColorSpace(space);
    setTextResolution(image);
    return image;
}

std::optional<QImage> drawRedactions(const QList<AnnotationLayer>& layers, const QImage& image)
{
    QList<AnnotationLayer> redactions;
    std::copy_if(layers.cbegin(), layers.cend(), std::back_inserter(redactions),
                 [](const AnnotationLayer& layer) { return layer.kind.is<AnnotationKind::Redaction>(); });
    // Tested before the size check, so an image without pixels is handed back unchanged when there
    // is nothing to redact.
    if (redactions.isEmpty()) {
        return image;
    }
    if (image.width() <= 0 || image.height() <= 0) {
        return std::nullopt;
    }
    auto context = workContext(image.width(), image.height(), &image);
    if (!context) {
        return std::nullopt;
    }
    QPainter painter(&*context);
    painter.drawImage(QPointF(0, 0), image);
    for (const auto& layer : redactions) {
        if (!draw(layer, nullptr, painter)) {
            // A partly redacted image is not handed out: one failed layer discards the whole
            // surface.
            return std::nullopt;
        }
    }
    // The painter has to let go of the surface before the surface is moved out to the caller.
    painter.end();
    return context;
}

} // namespace KestruneKit::InstrumentRender

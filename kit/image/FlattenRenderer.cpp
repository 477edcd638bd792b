/*
 * Builds the finished picture by painting into fresh canvases, so the caller's images stay as they
 * were. The full path draws the marks in capture pixels, then burns in the redactions, then crops,
 * then frames, and each step works on the pixels and size the one before it left. Framing lays
 * down the ground, the shadow and the content in that order, because each covers part of the last.
 * The ground can also be painted by itself at a given size. A refused size or a canvas that cannot
 * be made ends the work with none.
 */
#include "kit/image/FlattenRenderer.h"

#include "kit/core/RectMath.h"
#include "kit/core/Rounding.h"
#include "kit/image/FrameGeometry.h"
#include "kit/image/InstrumentRender.h"
#include "kit/image/ShadowBlur.h"
#include "platform/log/SystemLog.h"

#include <QColorSpace>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace KestruneKit::FlattenRenderer {

namespace {

void logFrame(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"frame", message);
}

QColor opaque(InstrumentRender::RGB rgb)
{
    return InstrumentRender::qColor(rgb, 1);
}

// The gradient over the whole canvas from its top-left corner to its bottom-right corner, with
// lines of equal colour parallel to the other diagonal, continued with the end colours.
void paintGradient(QPainter& painter, FrameGradient gradient, double width, double height)
{
    // Working in the unit square makes the gradient follow the canvas's own diagonal at any shape.
    // On a 200 by 100 canvas the corners (200, 0) and (0, 100) become (1, 0) and (0, 1), both
    // halfway along the ramp, so both get the middle colour.
    const auto colours = stops(gradient);
    painter.save();
    painter.scale(width, height);
    QLinearGradient linear(0, 0, 1, 1);
    linear.setSpread(QGradient::PadSpread);
    linear.setColorAt(0, opaque(colours[0]));
    linear.setColorAt(1, opaque(colours[1]));
    painter.fillRect(QRectF(0, 0, 1, 1), linear);
    painter.restore();
}

// Whether a dark gradient goes through 16-bit bands on this canvas: only 8-bit integer canvases
// band visibly.
bool bandsGradient(FrameGradient gradient, const QImage& canvas)
{
    return isDark(gradient) && canvas.format() == QImage::Format_RGBA8888_Premultiplied;
}

// Paints the gradient strip by strip into the 16-bit band and reduces each strip to 8 bits in the
// canvas. The rows are written directly, without a painter's clipping, so the canvas must hold at
// least width by height pixels of four bytes, and the band must be width pixels wide.
void paintDitheredGradient(FrameGradient gradient, QImage& canvas, qint64 width, qint64 height, bool dither,
                           QImage& band)
{
    const qint64 bandHeight = band.height();
    const auto& thresholds = ditherThresholds();
    for (qint64 top = 0; top < height; top += bandHeight) {
        // The last strip may be shorter than the band; rows left over from the strip before are
        // not read.
        const qint64 rows = std::min(height - top, bandHeight);
        {
            // The painter lives in its own block so that it has finished with the band before the
            // rows are read.
            QPainter painter(&band);
            // Shifting by the strip's top while painting the full-height gradient makes each strip
            // a window onto one ramp, so no seams appear between strips.
            painter.translate(0, -double(top));
            paintGradient(painter, gradient, double(width), double(height));
        }
        for (qint64 row = 0; row < rows; ++row) {
            const qint64 y = top + row;
            const auto* source = reinterpret_cast<const std::uint16_t*>(band.constScanLine(int(row)));
            auto* target = canvas.scanLine(int(y));
            // The row is picked by the canvas's y, not the band's, so the pattern runs on across
            // strips of any height.
            const std::uint16_t* thresholdRow = thresholds.data() + (y % 8) * 8;
            // Every component of pixel x shares the pixel's threshold.
            for (qint64 i = 0; i < width * 4; ++i) {
                // There are four components to a pixel, so i >> 2 is x. The constant 32767 is half
                // the divisor, which gives plain rounding.
                const std::uint32_t t = dither ? thresholdRow[(i >> 2) & 7] : 32767u;
                // Scales 0..65535 to 0..255, with the threshold deciding which way a fraction
                // goes. A component of 32768 is 127.5 in 8 bits: threshold 511 gives 127 and 65023
                // gives 128, so neighbouring pixels mix the two levels. The largest sum, 65023 +
                // 255 * 65535, still fits 32 bits.
                target[i] = std::uint8_t(std::min<std::uint32_t>(255, (t + 255 * std::uint32_t(source[i])) / 65535));
            }
        }
    }
}

void paintPicture(QPainter& painter, const QImage& picture, double width, double height)
{
    // This colour shows through transparent parts of the picture, and is the whole ground when
    // there is no picture to draw.
    painter.fillRect(QRectF(0, 0, width, height), opaque(InstrumentRender::bench));
    const double pw = picture.width();
    const double ph = picture.height();
    if (picture.isNull() || pw <= 0 || ph <= 0) {
        return;
    }
    // Cover, never letterbox; what overflows the canvas is cut off.
    const double scale = std::max(width / pw, height / ph);
    // The overflow is shared equally by opposite sides. A 2000 by 1000 picture on a 1000 by 1000
    // canvas has scale 1 and starts at x = -500, losing 500 pixels left and right.
    const QRectF target =
        RectMath::integral(QRectF((width - pw * scale) / 2, (height - ph * scale) / 2, pw * scale, ph * scale));
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(target, picture);
}

// ----- Shadow -----

// Darkens the canvas around the content with its shadow. Inside the content the shadow is taken
// out again (by the content's own coverage), so transparent capture pixels later show the ground
// and never the shadow.
void drawShadow(QImage& canvas, const QPainterPath& content, double offset, double blur)
{
    // The blur radius counts as two standard deviations. Three of them, plus a pixel, bound the
    // area worth blurring: a blur of 16 gives sigma 8 and a reach of 25 pixels around the shifted
    // shape.
    const double sigma = blur / 2;
    const double reach = std::ceil(3 * sigma) + 1;
    const QRectF shape = content.boundingRect().translated(0, offset);
    const QRect region = shape.adjusted(-reach, -reach, reach, reach).toAlignedRect().intersected(canvas.rect());
    // The negated comparison also turns away a sigma that is not a number.
    if (region.isEmpty() || !(sigma > 0)) {
        return;
    }
    QImage mask = ShadowBlur::blurredMask(content, offset, region, sigma);
    // Without a mask the frame is still made, only with no shadow.
    if (mask.isNull()) {
        return;
    }
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // Clear mode ignores the brush colour and removes the mask by the path's coverage, so
        // half-covered pixels on the rounded corners keep half their shadow.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        // The mask's pixel (0, 0) is the region's top-left corner, while the path is in canvas
        // coordinates.
        painter.translate(-region.x(), -region.y());
        painter.fillPath(content, Qt::black);
    }
    QPainter painter(&canvas);
    painter.setOpacity(FrameGeometry::shadowOpacity);
    painter.drawImage(region.topLeft(), mask);
}

// The whole pixels of a size that must be positive and fit an image side.
std::optional<int> imageSide(double value)
{
    // Written so that a value that is not a number is refused too; the upper bound keeps the cast
    // to int defined.
    if (!(value >= 1) || value > INT_MAX) {
        return std::nullopt;
    }
    return int(value);
}

} // namespace

const std::array<std::uint16_t, 64>& ditherThresholds()
{
    // Built on the first call and shared, unchanged, by the later ones.
    static const std::array<std::uint16_t, 64> table = [] {
        constexpr int bayer[64] = {
            0,  32, 8,  40, 2,  34, 10, 42, //
            48, 16, 56, 24, 50, 18, 58, 26, //
            12, 44, 4,  36, 14, 46, 6,  38, //
            60, 28, 52, 20, 62, 30, 54, 22, //
            3,  35, 11, 43, 1,  33, 9,  41, //
            51, 19, 59, 27, 49, 17, 57, 25, //
            15, 47, 7,  39, 13, 45, 5,  37, //
            63, 31, 55, 23, 61, 29, 53, 21, //
        };
        std::array<std::uint16_t, 64> thresholds{};
        for (std::size_t i = 0; i < 64; ++i) {
            // The half step keeps the thresholds between 511 and 65023, strictly inside 0 and
            // 65535, so full black and full white come out exact instead of speckled. They average
            // about half the scale, which keeps the mean brightness of an area.
            thresholds[i] = std::uint16_t((bayer[i] + 0.5) / 64 * 65535);
        }
        return thresholds;
    }();
    return table;
}

QString sizeText(double width, double height)
{
    return QString::asprintf("%.0f by %.0f", width, height);
}

void paintGround(const FrameGround& ground, QImage& canvas, qint64 width, qint64 height, bool dither,
                 qint64 bandRows)
{
    if (const auto* gradient = std::get_if<FrameGradient>(&ground.value); gradient && bandsGradient(*gradient, canvas)) {
        if (height < 1) {
            return;
        }
        // A band is at least one row high, even for a bandRows of zero, and never higher than the
        // canvas. At 8 bytes a pixel, 256 rows of a 4000 pixel wide canvas take about 8 MB,
        // whatever the canvas's height.
        const qint64 bandHeight = std::max<qint64>(1, std::min(height, bandRows));
        QImage band(int(width), int(bandHeight), QImage::Format_RGBA64_Premultiplied);
        // When the band cannot be allocated, control falls through to the ordinary painter below,
        // which draws the same gradient without dithering.
        if (!band.isNull()) {
            band.setColorSpace(canvas.colorSpace());
            paintDitheredGradient(*gradient, canvas, width, height, dither, band);
            return;
        }
    }
    QPainter painter(&canvas);
    if (const auto* background = std::get_if<FrameBackground>(&ground.value)) {
        painter.fillRect(QRectF(0, 0, double(width), double(height)), opaque(rgb(*background)));
    } else if (const auto* gradient = std::get_if<FrameGradient>(&ground.value)) {
        paintGradient(painter, *gradient, double(width), double(height));
    } else if (const auto* picture = std::get_if<FrameImage>(&ground.value)) {
        paintPicture(painter, picture->image, double(width), double(height));
    }
}

std::optional<QImage> applyingRedactions(const EditorDocument& document, const QImage& image)
{
    return InstrumentRender::drawRedactions(document.layers(), image);
}

std::optional<QImage> crop(const QImage& image, const QRectF& rect)
{
    // Sides are measured after growing to whole pixels: a rectangle from x = 10.4 to 30.4 becomes
    // 10 to 31, 21 pixels wide.
    const QRectF whole = RectMath::integral(rect);
    const auto width = imageSide(whole.width());
    const auto height = imageSide(whole.height());
    if (!width || !height) {
        return std::nullopt;
    }
    auto context = InstrumentRender::workContext(*width, *height, &image);
    if (!context) {
        return std::nullopt;
    }
    // The offset is beyond the surface when it does not fit an int; nothing is drawn then.
    if (std::abs(whole.x()) < INT_MAX && std::abs(whole.y()) < INT_MAX) {
        QPainter painter(&*context);
        // Drawing the whole image at the negated origin moves the wanted part to (0, 0), and the
        // surface's edges cut off the rest. A rectangle that misses the image gives a blank
        // surface, not none.
        painter.drawImage(QPoint(-int(whole.x()), -int(whole.y())), image);
    }
    return context;
}

std::optional<QImage> applyFrame(const QImage& image, const FrameStyle& requested)
{
    const double w = image.width();
    const double h = image.height();
    if (const auto notice = requested.autoFallbackNotice(w, h)) {
        logFrame(*notice);
    }
    // From here on only the fitted style may be used, as its ratio can differ from the requested
    // one. For a 1600 by 900 image with medium padding and the auto ratio, the margin is 96 and
    // the canvas 1792 by 1092.
    const FrameStyle style = requested.fitted(w, h);
    const double p = FrameGeometry::padding(style.padding, w, h);
    const QSizeF canvasSize = FrameGeometry::canvasSize(style.padding, style.ratio, QSizeF(w, h));
    // The size is checked before the casts and the allocation that rely on it.
    if (const auto reason = FrameGeometry::canvasRefusal(canvasSize.width(), canvasSize.height())) {
        logFrame(QStringLiteral("refused: the ") + sizeText(canvasSize.width(), canvasSize.height())
                 + QStringLiteral(" canvas ") + *reason);
        return std::nullopt;
    }
    const auto W = qint64(canvasSize.width());
    const auto H = qint64(canvasSize.height());
    auto canvas = InstrumentRender::workContext(W, H, &image);
    if (!canvas) {
        return std::nullopt;
    }
    paintGround(style.ground, *canvas, W, H, true, 256);

    // The offsets must be whole for the capture to land pixel on pixel. Content 101 wide on a
    // canvas 198 wide starts at 48, not 48.5.
    const double x = std::floor((double(W) - w) / 2);
    const double top = std::floor((double(H) - h) / 2);
    const double radius = FrameGeometry::cornerRadius(w, h);
    QPainterPath content;
    content.addRoundedRect(QRectF(x, top, w, h), radius, radius);

    drawShadow(*canvas, content, FrameGeometry::shadowOffset(p), FrameGeometry::shadowBlur(p));

    // The content's shape is filled rather than clipped, so its rounded corners are anti-aliased.
    // The ground under it is untouched by the shadow, so transparent capture pixels show the
    // ground. The capture's brush sits on whole pixels and is never resampled.
    QPainter painter(&*canvas);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    QBrush captureBrush(image);
    // A texture brush repeats from its origin, so it is moved to the content's corner; the path
    // then covers exactly one tile.
    captureBrush.setTransform(QTransform::fromTranslate(x, top));
    painter.fillPath(content, captureBrush);
    // The painter must let go of the canvas before the canvas is handed out.
    painter.end();
    return canvas;
}

std::optional<QImage> groundImage(const FrameStyle& style, double width, double height, const QImage* source)
{
    const double W = roundHalfAwayFromZero(width);
    const double H = roundHalfAwayFromZero(height);
    if (const auto reason = FrameGeometry::canvasRefusal(W, H)) {
        logFrame(QStringLiteral("ground refused: a ") + sizeText(W, H) + QStringLiteral(" canvas ") + *reason);
        return std::nullopt;
    }
    // A framed canvas may still pass the cap, because a fixed ratio that would pass it falls back
    // to auto, which has no cap. A 12000 by 8000 capture with medium padding set to 1:1 falls back
    // to 12400 by 8400, over 104 million pixels, and that size must be accepted here. Other sizes
    // above the cap are refused.
    if (style.ratio != FrameRatio::automatic && W * H > FrameGeometry::pixelCap) {
        bool isFramesCanvas = false;
        QString reason;
        if (source && !source->isNull()) {
            const double cw = source->width();
            const double ch = source->height();
            const FrameStyle fitted = style.fitted(cw, ch);
            const QSizeF canvas = FrameGeometry::canvasSize(fitted.padding, fitted.ratio, QSizeF(cw, ch));
            // Exact comparison works because the requested sides were rounded to whole pixels and
            // a capture's canvas has whole sides.
            isFramesCanvas = canvas.width() == W && canvas.height() == H;
            reason = QStringLiteral("is not the frame's canvas for its %1 by %2 capture")
                         .arg(source->width())
                         .arg(source->height());
        } else {
            reason = QStringLiteral("has no capture to be the frame's canvas for");
        }
        if (!isFramesCanvas) {
            logFrame(QStringLiteral("ground refused: a ") + sizeText(W, H)
                     + QStringLiteral(" canvas passes the cap of 80000000 pixels and ") + reason);
            return std::nullopt;
        }
    }
    auto canvas = InstrumentRender::workContext(qint64(W), qint64(H), source);
    if (!canvas) {
        return std::nullopt;
    }
    paintGround(style.ground, *canvas, qint64(W), qint64(H), true, 256);
    return canvas;
}

std::optional<QImage> flatten(const QImage& capture, const EditorDocument& document)
{
    const int w = capture.width();
    const int h = capture.height();
    if (w <= 0 || h <= 0) {
        return std::nullopt;
    }
    auto context = InstrumentRender::workContext(w, h, &capture);
    if (!context) {
        return std::nullopt;
    }
    const auto& layers = document.layers();
    const bool hasMagnifier = std::any_of(layers.cbegin(), layers.cend(), [](const AnnotationLayer& layer) {
        return layer.kind.is<AnnotationKind::Magnifier>();
    });
    // A lens always looks at redacted content, never at what a redaction hides.
    std::optional<QImage> source = capture;
    // The redacted copy is only made when a lens needs it. If it fails, the image is given up
    // rather than letting a lens show the plain capture.
    if (hasMagnifier) {
        source = applyingRedactions(document, capture);
        if (!source) {
            return std::nullopt;
        }
    }
    {
        QPainter painter(&*context);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(QPointF(0, 0), capture);
        for (const auto& layer : layers) {
            if (!layer.kind.is<AnnotationKind::Redaction>()) {
                InstrumentRender::draw(layer, &*source, painter);
            }
        }
        // Redactions go on last, above every other mark; all are drawn even after a failure,
        // and any failure fails the image.
        bool redacted = true;
        for (const auto& layer : layers) {
            if (layer.kind.is<AnnotationKind::Redaction>()) {
                // The draw call stands left of && so that it runs even when an earlier redaction
                // has failed.
                redacted = InstrumentRender::draw(layer, nullptr, painter) && redacted;
            }
        }
        if (!redacted) {
            return std::nullopt;
        }
    }
    std::optional<QImage> image = std::move(context);
    // Cropping comes after drawing because the layers are placed in capture pixels. The frame
    // comes last, so its margin, corners and shadow follow the cropped size.
    if (const auto& rect = document.cropRect()) {
        image = crop(*image, *rect);
        if (!image) {
            return std::nullopt;
        }
    }
    if (const auto& frame = document.frame()) {
        image = applyFrame(*image, *frame);
    }
    return image;
}

} // namespace KestruneKit::FlattenRenderer

#include "kit/image/FlattenRenderer.h"

#include "kit/core/RectMath.h"
#include "kit/core/Rounding.h"
#include "kit/image/FrameGeometry.h"
#include "kit/image/InstrumentRender.h"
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

void paintDitheredGradient(FrameGradient gradient, QImage& canvas, qint64 width, qint64 height, bool dither,
                           QImage& band)
{
    const qint64 bandHeight = band.height();
    const auto& thresholds = ditherThresholds();
    for (qint64 top = 0; top < height; top += bandHeight) {
        const qint64 rows = std::min(height - top, bandHeight);
        {
            QPainter painter(&band);
            painter.translate(0, -double(top));
            paintGradient(painter, gradient, double(width), double(height));
        }
        for (qint64 row = 0; row < rows; ++row) {
            const qint64 y = top + row;
            const auto* source = reinterpret_cast<const std::uint16_t*>(band.constScanLine(int(row)));
            auto* target = canvas.scanLine(int(y));
            const std::uint16_t* thresholdRow = thresholds.data() + (y % 8) * 8;
            for (qint64 x = 0; x < width; ++x) {
                const std::uint32_t t = dither ? thresholdRow[x % 8] : 32767u;
                for (int component = 0; component < 4; ++component) {
                    const std::uint32_t v = source[x * 4 + component];
                    target[x * 4 + component] = std::uint8_t(std::min<std::uint32_t>(255, (t + 255 * v) / 65535));
                }
            }
        }
    }
}

void paintPicture(QPainter& painter, const QImage& picture, double width, double height)
{
    painter.fillRect(QRectF(0, 0, width, height), opaque(InstrumentRender::bench));
    const double pw = picture.width();
    const double ph = picture.height();
    if (picture.isNull() || pw <= 0 || ph <= 0) {
        return;
    }
    // Cover, never letterbox; what overflows the canvas is cut off.
    const double scale = std::max(width / pw, height / ph);
    const QRectF target =
        RectMath::integral(QRectF((width - pw * scale) / 2, (height - ph * scale) / 2, pw * scale, ph * scale));
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(target, picture);
}

// ----- Shadow -----
//
// Qt has no drawing shadow, so the content's shape is drawn into a coverage mask and blurred. A
// Gaussian is approached by three box blurs per axis (running sums: the cost does not grow with
// the radius), which keeps a 12000-pixel canvas fast.

// Box widths whose three passes approximate a Gaussian of standard deviation sigma.
std::array<int, 3> boxesForGaussian(double sigma)
{
    constexpr int passes = 3;
    const double ideal = std::sqrt(12 * sigma * sigma / passes + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0) {
        --lower;
    }
    lower = std::max(lower, 1);
    const int upper = lower + 2;
    const double m = std::round((12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes)
                                / (-4.0 * lower - 4));
    std::array<int, 3> sizes{};
    for (int i = 0; i < passes; ++i) {
        sizes[std::size_t(i)] = i < m ? lower : upper;
    }
    return sizes;
}

// One box pass along lines of `count` samples `stride` apart, zero beyond the ends.
void boxPass(const std::uint8_t* in, std::uint8_t* out, int count, qsizetype stride, int radius)
{
    const int window = 2 * radius + 1;
    std::uint32_t sum = 0;
    for (int i = 0; i < std::min(radius, count); ++i) {
        sum += in[i * stride];
    }
    for (int i = 0; i < count; ++i) {
        if (i + radius < count) {
            sum += in[(i + radius) * stride];
        }
        if (i - radius - 1 >= 0) {
            sum -= in[(i - radius - 1) * stride];
        }
        out[i * stride] = std::uint8_t((sum + window / 2) / window);
    }
}

void blurMask(QImage& mask, double sigma)
{
    if (!(sigma > 0)) {
        return;
    }
    const int width = mask.width();
    const int height = mask.height();
    const qsizetype stride = mask.bytesPerLine();
    std::vector<std::uint8_t> scratch(std::size_t(stride) * std::size_t(height));
    std::uint8_t* a = mask.bits();
    std::uint8_t* b = scratch.data();
    for (const int box : boxesForGaussian(sigma)) {
        const int radius = (box - 1) / 2;
        for (int y = 0; y < height; ++y) {
            boxPass(a + y * stride, b + y * stride, width, 1, radius);
        }
        std::swap(a, b);
    }
    for (const int box : boxesForGaussian(sigma)) {
        const int radius = (box - 1) / 2;
        // Columns are walked together, a row at a time, so memory is read in order.
        const int window = 2 * radius + 1;
        std::vector<std::uint32_t> sums(std::size_t(width), 0);
        for (int y = 0; y < std::min(radius, height); ++y) {
            for (int x = 0; x < width; ++x) {
                sums[std::size_t(x)] += a[y * stride + x];
            }
        }
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* entering = y + radius < height ? a + (y + radius) * stride : nullptr;
            const std::uint8_t* leaving = y - radius - 1 >= 0 ? a + (y - radius - 1) * stride : nullptr;
            std::uint8_t* out = b + y * stride;
            for (int x = 0; x < width; ++x) {
                std::uint32_t& sum = sums[std::size_t(x)];
                if (entering) {
                    sum += entering[x];
                }
                if (leaving) {
                    sum -= leaving[x];
                }
                out[x] = std::uint8_t((sum + std::uint32_t(window) / 2) / std::uint32_t(window));
            }
        }
        std::swap(a, b);
    }
    // Six passes end where they began: the result is in the mask.
}

void drawShadow(QImage& canvas, const QPainterPath& content, double offset, double blur)
{
    const double sigma = blur / 2;
    const double reach = std::ceil(3 * sigma) + 1;
    const QRectF shape = content.boundingRect().translated(0, offset);
    const QRect region = shape.adjusted(-reach, -reach, reach, reach).toAlignedRect().intersected(canvas.rect());
    if (region.isEmpty()) {
        return;
    }
    QImage mask(region.size(), QImage::Format_Alpha8);
    if (mask.isNull()) {
        return;
    }
    mask.fill(0);
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.translate(-region.x(), offset - region.y());
        painter.fillPath(content, Qt::black);
    }
    blurMask(mask, sigma);
    QPainter painter(&canvas);
    painter.setOpacity(FrameGeometry::shadowOpacity);
    painter.drawImage(region.topLeft(), mask);
}

// The whole pixels of a size that must be positive and fit an image side.
std::optional<int> imageSide(double value)
{
    if (!(value >= 1) || value > INT_MAX) {
        return std::nullopt;
    }
    return int(value);
}

} // namespace

const std::array<std::uint16_t, 64>& ditherThresholds()
{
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
        const qint64 bandHeight = std::max<qint64>(1, std::min(height, bandRows));
        QImage band(int(width), int(bandHeight), QImage::Format_RGBA64_Premultiplied);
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
    const FrameStyle style = requested.fitted(w, h);
    const double p = FrameGeometry::padding(style.padding, w, h);
    const QSizeF canvasSize = FrameGeometry::canvasSize(style.padding, style.ratio, QSizeF(w, h));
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
    std::optional<QImage> groundSnapshot;
    if (!std::holds_alternative<FrameBackground>(style.ground.value)) {
        groundSnapshot = canvas->copy();
        if (groundSnapshot->isNull()) {
            return std::nullopt;
        }
    }

    const double x = std::floor((double(W) - w) / 2);
    const double top = std::floor((double(H) - h) / 2);
    const double radius = FrameGeometry::cornerRadius(w, h);
    QPainterPath content;
    content.addRoundedRect(QRectF(x, top, w, h), radius, radius);

    drawShadow(*canvas, content, FrameGeometry::shadowOffset(p), FrameGeometry::shadowBlur(p));

    // The content's shape is filled rather than clipped, so its rounded corners are anti-aliased;
    // the ground goes under the capture first, so transparent capture pixels show the ground and
    // not the shadow. The capture's brush sits on whole pixels and is never resampled.
    QPainter painter(&*canvas);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (groundSnapshot) {
        painter.fillPath(content, QBrush(*groundSnapshot));
    } else {
        painter.fillPath(content, opaque(rgb(std::get<FrameBackground>(style.ground.value))));
    }
    QBrush captureBrush(image);
    captureBrush.setTransform(QTransform::fromTranslate(x, top));
    painter.fillPath(content, captureBrush);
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
    if (style.ratio != FrameRatio::automatic && W * H > FrameGeometry::pixelCap) {
        bool isFramesCanvas = false;
        QString reason;
        if (source && !source->isNull()) {
            const double cw = source->width();
            const double ch = source->height();
            const FrameStyle fitted = style.fitted(cw, ch);
            const QSizeF canvas = FrameGeometry::canvasSize(fitted.padding, fitted.ratio, QSizeF(cw, ch));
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
                redacted = InstrumentRender::draw(layer, nullptr, painter) && redacted;
            }
        }
        if (!redacted) {
            return std::nullopt;
        }
    }
    std::optional<QImage> image = std::move(context);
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

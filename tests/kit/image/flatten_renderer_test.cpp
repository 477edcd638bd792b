#include "kit/image/FlattenRenderer.h"
#include "kit/image/FrameGeometry.h"
#include "kit/image/InstrumentRender.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QLinearGradient>
#include <QPainter>

#include <cstring>
#include <limits>

namespace KestruneKit {

namespace {

using KestrunePlatform::SystemLog::Capture;

// A capture with a distinct colour at every pixel.
QImage patternCapture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgba(40 + (x * 7) % 200, 40 + (y * 5) % 200, 230, 255));
        }
    }
    return image;
}

AnnotationLayer redaction(QRectF rect)
{
    return AnnotationLayer(AnnotationKind::Redaction{rect, std::nullopt}, AnnotationColor::optic, 4);
}

// Equal sizes, formats and pixel bytes (QImage's own comparison also weighs metadata).
bool samePixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.format() != b.format()) {
        return false;
    }
    const auto rowBytes = std::size_t(a.width()) * std::size_t(a.depth() / 8);
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

bool isRedactionPixel(QRgb pixel)
{
    return qAlpha(pixel) == 255 && qRed(pixel) <= 17 && qGreen(pixel) <= 29 && qBlue(pixel) <= 31;
}

} // namespace

TEST(FlattenRendererTest, PlainDocumentKeepsThePixels)
{
    const QImage capture = patternCapture(40, 30);
    const auto flat = FlattenRenderer::flatten(capture, EditorDocument(QSizeF(40, 30)));
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_TRUE(samePixels(*flat, capture));
    EXPECT_FALSE(FlattenRenderer::flatten(QImage(), EditorDocument(QSizeF(0, 0))));
}

TEST(FlattenRendererTest, SixteenBitCaptureKeepsItsDepthUnframedAndFramed)
{
    QImage capture(30, 20, QImage::Format_RGBA64_Premultiplied);
    capture.setColorSpace(QColorSpace::DisplayP3);
    const QRgba64 deep = QRgba64::fromRgba64(1000, 40001, 65000, 65535); // not multiples of 257
    capture.fill(QColor(deep));
    EditorDocument document(QSizeF(30, 20));
    const auto flat = FlattenRenderer::flatten(capture, document);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->format(), QImage::Format_RGBA64_Premultiplied);
    EXPECT_EQ(flat->colorSpace(), QColorSpace(QColorSpace::DisplayP3));
    EXPECT_EQ(flat->pixelColor(15, 10).rgba64(), deep);

    document.setFrame(FrameStyle(FrameBackground::paper));
    const auto framed = FlattenRenderer::flatten(capture, document);
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->format(), QImage::Format_RGBA64_Premultiplied);
    EXPECT_EQ(framed->size(), QSize(126, 116));
    EXPECT_EQ(framed->pixelColor(48 + 15, 48 + 10).rgba64(), deep);
}

TEST(FlattenRendererTest, RedactionsGoOnLastAndMagnifiersSeeThem)
{
    const QImage capture = patternCapture(120, 80);
    EditorDocument document(QSizeF(120, 80));
    document.add(redaction(QRectF(20, 20, 40, 30)));
    // Drawn after the redaction in document order, yet it ends under it.
    document.add(AnnotationLayer(AnnotationKind::Highlight{QRectF(0, 0, 120, 80)}, AnnotationColor::paper, 4));
    document.add(AnnotationLayer(AnnotationKind::Text{QStringLiteral("SECRET"), QPointF(20, 20), 28},
                                 AnnotationColor::paper, 4));
    const auto flat = FlattenRenderer::flatten(capture, document);
    ASSERT_TRUE(flat);
    for (int y = 20; y < 50; ++y) {
        for (int x = 20; x < 60; ++x) {
            ASSERT_TRUE(isRedactionPixel(flat->pixel(x, y))) << x << ", " << y;
        }
    }

    // A lens over the redaction shows it enlarged, never the pixels beneath.
    EditorDocument lens(QSizeF(120, 80));
    lens.add(AnnotationLayer(AnnotationKind::Magnifier{QPointF(40, 35), 12}, AnnotationColor::optic, 4));
    lens.add(redaction(QRectF(30, 25, 20, 20)));
    EditorDocument lensOnly(QSizeF(120, 80));
    lensOnly.add(AnnotationLayer(AnnotationKind::Magnifier{QPointF(40, 35), 12}, AnnotationColor::optic, 4));
    const auto magnified = FlattenRenderer::flatten(capture, lens);
    ASSERT_TRUE(magnified);
    for (int y = 25; y < 45; ++y) {
        for (int x = 30; x < 50; ++x) {
            ASSERT_TRUE(isRedactionPixel(magnified->pixel(x, y))) << x << ", " << y;
        }
    }
    // The lens is drawn from the redacted source: beyond the redaction itself, inside the lens
    // ring, it still shows enlarged ink where the unredacted capture would show pattern.
    const auto unredacted = FlattenRenderer::flatten(capture, lensOnly);
    ASSERT_TRUE(unredacted);
    EXPECT_FALSE(isRedactionPixel(unredacted->pixel(40, 35)));
}

TEST(FlattenRendererTest, FailedRedactionFailsTheImage)
{
    EditorDocument document(QSizeF(20, 20));
    document.add(redaction(QRectF(std::numeric_limits<double>::quiet_NaN(), 0, 5, 5)));
    EXPECT_FALSE(FlattenRenderer::flatten(patternCapture(20, 20), document));
    document.add(AnnotationLayer(AnnotationKind::Magnifier{QPointF(5, 5), 4}, AnnotationColor::optic, 4));
    EXPECT_FALSE(FlattenRenderer::flatten(patternCapture(20, 20), document));
}

TEST(FlattenRendererTest, Cropping)
{
    const QImage capture = patternCapture(40, 30);
    const auto crop = FlattenRenderer::crop(capture, QRectF(10.5, 10.5, 20, 20));
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->size(), QSize(21, 21));
    EXPECT_EQ(crop->pixel(0, 0), capture.pixel(10, 10));
    EXPECT_EQ(crop->pixel(20, 19), capture.pixel(30, 29));
    EXPECT_EQ(qAlpha(crop->pixel(20, 20)), 0); // row 30 lies past the capture's 30 rows

    const auto past = FlattenRenderer::crop(capture, QRectF(30, 0, 15, 10));
    ASSERT_TRUE(past);
    EXPECT_EQ(past->width(), 15);
    EXPECT_EQ(past->pixel(9, 5), capture.pixel(39, 5));
    for (int x = 10; x < 15; ++x) {
        EXPECT_EQ(qAlpha(past->pixel(x, 5)), 0);
    }
    EXPECT_FALSE(FlattenRenderer::crop(capture, QRectF(5, 5, 0, 10)));
    EXPECT_FALSE(FlattenRenderer::crop(capture, QRectF(std::numeric_limits<double>::quiet_NaN(), 5, 3, 10)));
    EXPECT_FALSE(FlattenRenderer::crop(capture, QRectF(0, 0, 1e300, 10)));

    EditorDocument document(QSizeF(40, 30));
    document.setCropRect(QRectF(10.5, 10.5, 20, 10));
    const auto flat = FlattenRenderer::flatten(capture, document);
    ASSERT_TRUE(flat);
    EXPECT_EQ(QSizeF(flat->size()), document.outputPixelSize());
}

TEST(FlattenRendererTest, FrameWithShadowAndRoundedCorners)
{
    QImage capture(200, 100, QImage::Format_RGBA8888_Premultiplied);
    capture.fill(QColor(250, 250, 250));
    for (int y = 90; y < 100; ++y) {
        for (int x = 90; x < 110; ++x) {
            capture.setPixel(x, y, 0); // transparent, right above where the shadow is deepest
        }
    }
    const FrameStyle style(FrameGround::fill(FrameBackground::paper), FramePadding::large, FrameRatio::automatic);
    const auto framed = FlattenRenderer::applyFrame(capture, style);
    ASSERT_TRUE(framed);
    // Large padding 80: content at (80, 80); shadow 13 below, blur 27.
    ASSERT_EQ(framed->size(), QSize(360, 260));
    const QRgb paper = qRgba(238, 244, 245, 255);
    EXPECT_EQ(framed->pixel(0, 0), paper);
    EXPECT_EQ(framed->pixel(180, 130), qRgba(250, 250, 250, 255));
    EXPECT_EQ(framed->pixel(84, 84), qRgba(250, 250, 250, 255));
    EXPECT_NE(framed->pixel(80, 80), qRgba(250, 250, 250, 255)) << "the corner is rounded off";
    const int below = qRed(framed->pixel(180, 80 + 100 + 6));
    const int above = qRed(framed->pixel(180, 80 - 6));
    EXPECT_LT(below, 238 - 40);
    EXPECT_LT(below, above);
    EXPECT_LT(above, 238); // the blur reaches above the content too
    EXPECT_EQ(framed->pixel(80 + 100, 80 + 95), paper) << "transparent capture pixels show the ground, not the shadow";
}

TEST(FlattenRendererTest, PixelCapFallsBackToAutoAndLogs)
{
    Capture log;
    QImage capture(12000, 3000, QImage::Format_RGBA8888_Premultiplied);
    capture.fill(Qt::white);
    const FrameStyle style(FrameGround::fill(FrameBackground::bench), FramePadding::medium, FrameRatio::sixteenNine);
    const auto framed = FlattenRenderer::applyFrame(capture, style);
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->size(), QSize(12400, 3400));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Kestrune frame: the 16:9 canvas for a 12000 by 3000 capture would be 12400 by 6976, 86502400 pixels, past "
        "the frame's cap of 80000000; framed at Auto, 12400 by 3400, the padding kept")));
}

TEST(FlattenRendererTest, DitherTable)
{
    const auto& t = FlattenRenderer::ditherThresholds();
    EXPECT_EQ(t[0], 511);
    EXPECT_EQ(t[1], 33279);
    EXPECT_EQ(t[63], std::uint16_t((21 + 0.5) / 64 * 65535));
    for (const auto threshold : t) {
        for (std::uint32_t k = 0; k < 256; ++k) {
            ASSERT_EQ((threshold + 255 * (257 * k)) / 65535, k);
        }
    }
}

TEST(FlattenRendererTest, DarkGradientsAreDitheredOnEightBitCanvases)
{
    const int width = 40;
    const int height = 300; // more than one band of 256 rows
    const FrameStyle night(FrameGround::gradient(FrameGradient::night), FramePadding::small, FrameRatio::automatic);
    const auto ground = FlattenRenderer::groundImage(night, width, height, nullptr);
    ASSERT_TRUE(ground);
    ASSERT_EQ(ground->format(), QImage::Format_RGBA8888_Premultiplied);

    // The same gradient drawn at 16 bits over the whole canvas at once.
    QImage deep(width, height, QImage::Format_RGBA64_Premultiplied);
    {
        QPainter painter(&deep);
        painter.scale(width, height);
        QLinearGradient gradient(0, 0, 1, 1);
        gradient.setColorAt(0, QColor(23, 24, 28));
        gradient.setColorAt(1, QColor(11, 12, 14));
        painter.fillRect(QRectF(0, 0, 1, 1), gradient);
    }
    const auto& t = FlattenRenderer::ditherThresholds();
    for (int y = 0; y < height; ++y) {
        const auto* v = reinterpret_cast<const std::uint16_t*>(deep.constScanLine(y));
        const auto* out = ground->constScanLine(y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) {
                const std::uint32_t expected = std::min<std::uint32_t>(255, (t[(y % 8) * 8 + x % 8] + 255u * v[x * 4 + c]) / 65535);
                ASSERT_EQ(out[x * 4 + c], expected) << x << ", " << y << " component " << c;
            }
        }
    }

    // A light gradient on the same canvas, and any gradient on a 16-bit canvas, is drawn directly.
    const FrameStyle optic(FrameGround::gradient(FrameGradient::optic), FramePadding::small, FrameRatio::automatic);
    QImage direct(width, height, QImage::Format_RGBA8888_Premultiplied);
    {
        QPainter painter(&direct);
        painter.scale(width, height);
        QLinearGradient gradient(0, 0, 1, 1);
        gradient.setColorAt(0, QColor(87, 199, 212));
        gradient.setColorAt(1, QColor(14, 110, 123));
        painter.fillRect(QRectF(0, 0, 1, 1), gradient);
    }
    EXPECT_TRUE(samePixels(*FlattenRenderer::groundImage(optic, width, height, nullptr), direct));
    const QImage deepSource(10, 10, QImage::Format_RGBA64);
    const auto deepGround = FlattenRenderer::groundImage(night, width, height, &deepSource);
    ASSERT_TRUE(deepGround);
    EXPECT_EQ(deepGround->format(), QImage::Format_RGBA64_Premultiplied);
    EXPECT_EQ(deepGround->pixelColor(0, 0).rgba64(), deep.pixelColor(0, 0).rgba64());
}

TEST(FlattenRendererTest, GroundRefusals)
{
    Capture log;
    const FrameStyle style(FrameGround::fill(FrameBackground::optic), FramePadding::medium, FrameRatio::sixteenNine);
    const QImage capture(4000, 3000, QImage::Format_RGBA8888_Premultiplied);
    EXPECT_FALSE(FlattenRenderer::groundImage(style, 20000, 5000, &capture));
    EXPECT_FALSE(FlattenRenderer::groundImage(style, 20000, 5000, nullptr));
    EXPECT_FALSE(FlattenRenderer::groundImage(style, 0, 10, nullptr));
    EXPECT_EQ(log.lines(),
              (QStringList{QStringLiteral("Kestrune frame: ground refused: a 20000 by 5000 canvas passes the cap of "
                                          "80000000 pixels and is not the frame's canvas for its 4000 by 3000 capture"),
                           QStringLiteral("Kestrune frame: ground refused: a 20000 by 5000 canvas passes the cap of "
                                          "80000000 pixels and has no capture to be the frame's canvas for"),
                           QStringLiteral("Kestrune frame: ground refused: a 0 by 10 canvas has a side outside 1 to "
                                          "1048576 pixels")}));
    const auto small = FlattenRenderer::groundImage(style, 10.5, 4.4, nullptr);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(11, 4));
    EXPECT_EQ(small->pixel(5, 2), qRgba(87, 199, 212, 255));
}

TEST(FlattenRendererTest, PictureGroundCoversTheCanvas)
{
    QImage picture(100, 50, QImage::Format_RGBA8888_Premultiplied);
    picture.fill(Qt::red);
    QPainter(&picture).fillRect(50, 0, 50, 50, Qt::blue);
    QImage canvas = *InstrumentRender::workContext(300, 300, nullptr);
    FlattenRenderer::paintGround(FrameGround::image({picture, QUuid::createUuid()}), canvas, 300, 300, true, 256);
    // Drawn 600 x 300 at x = -150: the picture's middle lands on the canvas's middle.
    EXPECT_EQ(canvas.pixel(10, 150), qRgba(255, 0, 0, 255));
    EXPECT_EQ(canvas.pixel(140, 10), qRgba(255, 0, 0, 255));
    EXPECT_EQ(canvas.pixel(160, 290), qRgba(0, 0, 255, 255));

    QImage empty = *InstrumentRender::workContext(10, 10, nullptr);
    FlattenRenderer::paintGround(FrameGround::image({QImage(), QUuid::createUuid()}), empty, 10, 10, true, 256);
    EXPECT_EQ(empty.pixel(5, 5), qRgba(23, 24, 28, 255));
}

TEST(FlattenRendererTest, SizeText)
{
    EXPECT_EQ(FlattenRenderer::sizeText(1920, 1080), QStringLiteral("1920 by 1080"));
    EXPECT_EQ(FlattenRenderer::sizeText(12400.4, 3400), QStringLiteral("12400 by 3400"));
}

} // namespace KestruneKit

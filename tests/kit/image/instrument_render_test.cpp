#include "kit/image/InstrumentRender.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QPainter>

#include <limits>

namespace KestruneKit {

namespace {

QImage whiteSurface(int width, int height)
{
    QImage image = *InstrumentRender::workContext(width, height, nullptr);
    image.fill(Qt::white);
    return image;
}

bool drawOn(QImage& image, const AnnotationLayer& layer, const QTransform& transform = QTransform(),
            const QImage* source = nullptr)
{
    QPainter painter(&image);
    painter.setTransform(transform);
    return InstrumentRender::draw(layer, source, painter);
}

AnnotationLayer redaction(QRectF rect)
{
    return AnnotationLayer(AnnotationKind::Redaction{rect, std::nullopt}, AnnotationColor::optic, 4);
}

// A redaction pixel: opaque, the ink with at most the faint hatch over it.
bool isRedactionPixel(QRgb pixel)
{
    return qAlpha(pixel) == 255 && qRed(pixel) >= 8 && qRed(pixel) <= 17 && qGreen(pixel) >= 9 && qGreen(pixel) <= 29
        && qBlue(pixel) >= 11 && qBlue(pixel) <= 31;
}

const QRgb white = qRgba(255, 255, 255, 255);

} // namespace

TEST(InstrumentRenderTest, RedactionCoversItsWholePixelsAndOutset)
{
    QImage image = whiteSurface(60, 40);
    ASSERT_TRUE(drawOn(image, redaction(QRectF(10.2, 20.7, 30.1, 5))));
    // Block x 10 ..< 41, y 20 ..< 26, grown by 1; the outset's corners are rounded (radius 2).
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 60; ++x) {
            const QRgb pixel = image.pixel(x, y);
            const bool inBlock = x >= 10 && x < 41 && y >= 20 && y < 26;
            const bool inOutset = x >= 9 && x < 42 && y >= 19 && y < 27;
            const bool nearCorner = (x < 11 || x > 39) && (y < 21 || y > 24);
            if (inBlock || (inOutset && !nearCorner)) {
                EXPECT_TRUE(isRedactionPixel(pixel)) << x << ", " << y << ": " << std::hex << pixel;
            } else if (!inOutset) {
                EXPECT_EQ(pixel, white) << x << ", " << y;
            }
        }
    }
    // Stored with a negative extent it covers the very same pixels.
    QImage negative = whiteSurface(60, 40);
    ASSERT_TRUE(drawOn(negative, redaction(QRectF(40.3, 25.7, -30.1, -5))));
    EXPECT_EQ(negative, image);
}

TEST(InstrumentRenderTest, RedactionHidesEveryDevicePixelUnderAScale)
{
    QImage image = whiteSurface(80, 80);
    const QTransform scale = QTransform::fromScale(1.37, 2.21).translate(0.3, 0.45);
    ASSERT_TRUE(drawOn(image, redaction(QRectF(5.5, 5.25, 20.2, 10.1)), scale));
    // The block is x 5 ..< 26, y 5 ..< 16 in user space; every device pixel it touches is opaque ink.
    const QRectF device = scale.mapRect(QRectF(5, 5, 21, 11));
    for (int y = int(std::floor(device.top())); y < int(std::ceil(device.bottom())); ++y) {
        for (int x = int(std::floor(device.left())); x < int(std::ceil(device.right())); ++x) {
            EXPECT_TRUE(isRedactionPixel(image.pixel(x, y))) << x << ", " << y;
        }
    }
}

TEST(InstrumentRenderTest, RedactionFailsClosed)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {
        // Rotated or skewed: nothing drawn, failure.
        QImage image = whiteSurface(30, 30);
        EXPECT_FALSE(drawOn(image, redaction(QRectF(5, 5, 10, 10)), QTransform().rotate(10)));
        EXPECT_FALSE(drawOn(image, redaction(QRectF(5, 5, 10, 10)), QTransform().shear(0.2, 0)));
        EXPECT_FALSE(drawOn(image, redaction(QRectF(5, 5, 10, 10)), QTransform::fromScale(0, 1)));
        EXPECT_EQ(image, whiteSurface(30, 30));
    }
    for (const QRectF rect : {QRectF(nan, 5, 10, 10), QRectF(5, 5, std::numeric_limits<double>::infinity(), 10),
                              QRectF(1e308, 5, 1e308, 10)}) {
        // Not finite: the whole surface is blacked out, failure.
        QImage image = whiteSurface(30, 30);
        EXPECT_FALSE(drawOn(image, redaction(rect)));
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 30; ++x) {
                ASSERT_EQ(image.pixel(x, y), qRgba(8, 9, 11, 255)) << x << ", " << y;
            }
        }
    }
    {
        // Entirely outside, or of zero width: nothing drawn, success.
        QImage image = whiteSurface(30, 30);
        EXPECT_TRUE(drawOn(image, redaction(QRectF(100, 100, 10, 10))));
        EXPECT_TRUE(drawOn(image, redaction(QRectF(5, 5, 0, 10))));
        EXPECT_EQ(image, whiteSurface(30, 30));
    }
}

TEST(InstrumentRenderTest, BurningRedactions)
{
    const QImage image = whiteSurface(20, 20);
    const QList<AnnotationLayer> none{AnnotationLayer(AnnotationKind::Box{QRectF(1, 1, 5, 5)}, AnnotationColor::red, 2)};
    EXPECT_EQ(InstrumentRender::drawRedactions(none, image)->cacheKey(), image.cacheKey());

    const auto burnt = InstrumentRender::drawRedactions({none[0], redaction(QRectF(2, 2, 4, 4))}, image);
    ASSERT_TRUE(burnt);
    EXPECT_TRUE(isRedactionPixel(burnt->pixel(3, 3)));
    EXPECT_EQ(burnt->pixel(15, 15), white); // the box is not drawn
    EXPECT_FALSE(InstrumentRender::drawRedactions({redaction(QRectF(0, 0, 1, 1))}, QImage()));
    EXPECT_FALSE(InstrumentRender::drawRedactions({redaction(QRectF(std::numeric_limits<double>::quiet_NaN(), 0, 1, 1))}, image));
}

TEST(InstrumentRenderTest, ArrowsHaveHeadsAndShafts)
{
    const QRgb red = qRgba(229, 72, 77, 255);
    QImage image = whiteSurface(60, 40);
    ASSERT_TRUE(drawOn(image, AnnotationLayer(AnnotationKind::Arrow{QPointF(10, 20), QPointF(50, 20)},
                                              AnnotationColor::red, 4)));
    // Head 16 long (4 x 4) from x = 34, half-width 8 at its base; shaft 4 wide.
    EXPECT_EQ(image.pixel(45, 20), red);
    EXPECT_EQ(image.pixel(36, 25), red);
    EXPECT_EQ(image.pixel(20, 20), red);
    EXPECT_EQ(image.pixel(20, 24), white);
    EXPECT_EQ(image.pixel(5, 20), white); // round cap reaches 2 behind the tail only

    // 6 long with width 2: only a head 6 long and 6 wide.
    QImage shortArrow = whiteSurface(30, 30);
    ASSERT_TRUE(drawOn(shortArrow, AnnotationLayer(AnnotationKind::Arrow{QPointF(10, 15), QPointF(16, 15)},
                                                   AnnotationColor::red, 2)));
    EXPECT_EQ(shortArrow.pixel(10, 14), red); // at the base
    EXPECT_EQ(shortArrow.pixel(8, 15), white); // nothing behind the base
    EXPECT_EQ(shortArrow.pixel(17, 15), white); // nothing beyond the tip
}

TEST(InstrumentRenderTest, DotsHighlightsBadgesAndSpotlights)
{
    // A one-point pen and a line whose ends coincide are the same dot.
    QImage pen = whiteSurface(20, 20);
    QImage line = whiteSurface(20, 20);
    drawOn(pen, AnnotationLayer(AnnotationKind::Pen{{QPointF(10, 10)}}, AnnotationColor::green, 8));
    drawOn(line, AnnotationLayer(AnnotationKind::Line{QPointF(10, 10), QPointF(10, 10)}, AnnotationColor::green, 8));
    EXPECT_EQ(pen, line);
    EXPECT_EQ(pen.pixel(10, 10), qRgba(22, 163, 74, 255));
    EXPECT_EQ(pen.pixel(15, 10), white);

    // A highlight is 30 % ink over the image, not a multiply.
    QImage highlight = whiteSurface(20, 20);
    drawOn(highlight, AnnotationLayer(AnnotationKind::Highlight{QRectF(15, 15, -10, -10)}, AnnotationColor::yellow, 4));
    const QRgb blended = highlight.pixel(10, 10);
    EXPECT_NEAR(qRed(blended), 255, 1);
    EXPECT_NEAR(qGreen(blended), 0.7 * 255 + 0.3 * 196, 1);
    EXPECT_NEAR(qBlue(blended), 0.7 * 255, 1);
    EXPECT_EQ(highlight.pixel(2, 2), white);

    // A badge at font size 20 has radius 25; its digits are the redaction ink even on red.
    QImage badge = whiteSurface(80, 80);
    drawOn(badge, AnnotationLayer(AnnotationKind::Number{QPointF(40, 40), 8, 20}, AnnotationColor::red, 4));
    EXPECT_EQ(badge.pixel(40 + 23, 40), qRgba(229, 72, 77, 255));
    EXPECT_EQ(badge.pixel(40 + 27, 40), white);
    int darkest = 255;
    for (int y = 30; y < 50; ++y) {
        for (int x = 30; x < 50; ++x) {
            darkest = std::min(darkest, qRed(badge.pixel(x, y)));
        }
    }
    EXPECT_LE(darkest, 12); // the digit's core is #08090B

    // A spotlight dims everything but its rounded rectangle (radius 8 for 100 x 100).
    QImage spot = whiteSurface(200, 200);
    drawOn(spot, AnnotationLayer(AnnotationKind::Spotlight{QRectF(50, 50, 100, 100)}, AnnotationColor::red, 4));
    EXPECT_EQ(spot.pixel(100, 100), white);
    EXPECT_NEAR(qRed(spot.pixel(10, 10)), 0.45 * 255, 1);
    EXPECT_NEAR(qRed(spot.pixel(50, 50)), 0.45 * 255, 1); // the corner is rounded off
    EXPECT_EQ(spot.pixel(60, 51), white);
}

TEST(InstrumentRenderTest, MagnifierEnlargesItsSourceAboutTheCentre)
{
    QImage source = whiteSurface(100, 100);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            source.setPixel(x, y, qRgba(x * 2, y * 2, 100, 255));
        }
    }
    // At the corner only the quarter of the lens over the image shows, enlarged twice about (0, 0).
    QImage image = whiteSurface(100, 100);
    drawOn(image, AnnotationLayer(AnnotationKind::Magnifier{QPointF(0, 0), 40}, AnnotationColor::optic, 4),
           QTransform(), &source);
    EXPECT_EQ(image.pixel(11, 5), source.pixel(5, 2));
    EXPECT_EQ(image.pixel(20, 30), source.pixel(10, 15));
    EXPECT_EQ(image.pixel(60, 60), white); // outside the lens

    // Without a source only the 2-pixel ring is drawn.
    QImage ring = whiteSurface(100, 100);
    drawOn(ring, AnnotationLayer(AnnotationKind::Magnifier{QPointF(50, 50), 40}, AnnotationColor::optic, 4));
    EXPECT_EQ(ring.pixel(50, 50), white);
    EXPECT_EQ(ring.pixel(50, 11), qRgba(87, 199, 212, 255)); // radius 39: the middle of the ring
}

TEST(InstrumentRenderTest, NonFiniteStrokeWidthsDrawNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QImage image = whiteSurface(40, 40);
    const AnnotationKind kinds[] = {
        AnnotationKind::Arrow{QPointF(1, 1), QPointF(30, 30)}, AnnotationKind::Box{QRectF(5, 5, 20, 20)},
        AnnotationKind::Pen{{QPointF(1, 1), QPointF(30, 2)}}, AnnotationKind::Ellipse{QRectF(5, 5, 20, 20)},
        AnnotationKind::Line{QPointF(1, 1), QPointF(30, 30)}};
    for (const auto& kind : kinds) {
        EXPECT_TRUE(drawOn(image, AnnotationLayer(kind, AnnotationColor::red, nan)));
    }
    EXPECT_EQ(image, whiteSurface(40, 40));
}

TEST(InstrumentRenderTest, WorkContextsKeepTheModelsDepthAndColourSpace)
{
    struct Row {
        QImage::Format model;
        QImage::Format expected;
    };
    const Row rows[] = {
        {QImage::Format_RGB32, QImage::Format_RGBA8888_Premultiplied},
        {QImage::Format_Grayscale8, QImage::Format_RGBA8888_Premultiplied},
        {QImage::Format_RGBA64, QImage::Format_RGBA64_Premultiplied},
        {QImage::Format_Grayscale16, QImage::Format_RGBA64_Premultiplied},
        {QImage::Format_RGBX16FPx4, QImage::Format_RGBA16FPx4_Premultiplied},
        {QImage::Format_RGBA32FPx4, QImage::Format_RGBA32FPx4_Premultiplied},
    };
    for (const auto& row : rows) {
        QImage model(4, 4, row.model);
        model.setColorSpace(QColorSpace::DisplayP3);
        const auto context = InstrumentRender::workContext(3, 2, &model);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->format(), row.expected) << row.model;
        EXPECT_EQ(context->size(), QSize(3, 2));
        EXPECT_EQ(context->colorSpace(), QColorSpace(QColorSpace::DisplayP3));
        EXPECT_EQ(context->pixel(0, 0), 0u); // transparent
    }
    const auto plain = InstrumentRender::workContext(3, 2, nullptr);
    EXPECT_EQ(plain->format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(plain->colorSpace(), QColorSpace(QColorSpace::SRgb));
    EXPECT_FALSE(InstrumentRender::workContext(0, 2, nullptr));
    EXPECT_FALSE(InstrumentRender::workContext(1, qint64(1) << 40, nullptr));
}

} // namespace KestruneKit

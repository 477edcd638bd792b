/*
 * Checks the text metrics, font and colours that InstrumentRender hands out. Bounds, ascent and
 * font are each asked for with a size in image pixels, and the drawing test ties them together: it
 * paints real text and compares the inked pixels with the measured box. Glyph shapes depend on the
 * installed font, so measured sizes are held to ratios and ranges, while the palette is held to
 * exact values.
 */
#include "kit/image/InstrumentRender.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QImage>
#include <QPainter>

#include <cmath>

namespace KestruneKit {

namespace {

QImage textSurface(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    // The font carries a point size, which a painter turns into pixels by the image's resolution.
    // At 96 dots per inch this is 96 / 0.0254 = 3779.5, rounded to 3780; with another resolution
    // the text would be drawn larger or smaller than measured.
    const int dotsPerMeter = static_cast<int>(std::lround(InstrumentRender::textDotsPerInch / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    // A new QImage has uninitialised pixels, which inkBounds could take for ink.
    image.fill(Qt::transparent);
    return image;
}

// The rectangle of pixels with any ink.
QRect inkBounds(const QImage& image)
{
    // Starts null; uniting a null rectangle with a pixel gives that pixel, and an image without
    // ink leaves it empty.
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) {
                bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return bounds;
}

} // namespace

TEST(InstrumentRenderTextTest, EmptyStringHasNoWidthButAFullHeight)
{
    const QRectF bounds = InstrumentRender::textBounds(QString(), QPointF(12, 34), 30);
    EXPECT_EQ(bounds.topLeft(), QPointF(12, 34));
    EXPECT_EQ(bounds.width(), 0);
    EXPECT_GT(bounds.height(), InstrumentRender::ascent(30));
}

TEST(InstrumentRenderTextTest, FontIsSemiBoldAtTheRequestedPixelSize)
{
    const QFont font = InstrumentRender::font(30);
    const QFontInfo info(font);
    // QFontInfo describes the font really matched, not the one requested, so the family is printed
    // on failure.
    EXPECT_GE(info.weight(), int(QFont::DemiBold) - 1) << info.family().toStdString();
    // 30 image pixels at 96 dots per inch.
    EXPECT_DOUBLE_EQ(font.pointSizeF(), 22.5);
    EXPECT_NO_THROW(InstrumentRender::font(std::numeric_limits<double>::quiet_NaN()));
}

TEST(InstrumentRenderTextTest, MetricsScaleWithTheSize)
{
    const QString text = QStringLiteral("Annotate 123");
    const QRectF small = InstrumentRender::textBounds(text, QPointF(), 20);
    const QRectF large = InstrumentRender::textBounds(text, QPointF(), 80);
    ASSERT_GT(small.width(), 0);
    EXPECT_NEAR(large.width() / small.width(), 4.0, 0.25);
    EXPECT_NEAR(large.height() / small.height(), 4.0, 0.25);
    const double ascent = InstrumentRender::ascent(80);
    EXPECT_GT(ascent, 0.5 * 80);
    EXPECT_LT(ascent, 1.3 * 80);
}

// The measured box holds the text as it is drawn: the text laid with its baseline one ascent below
// the origin stays inside the bounds, and fills most of their width.
TEST(InstrumentRenderTextTest, BoundsHoldTheDrawnText)
{
    const QString text = QStringLiteral("Wide Mark 42");
    const double size = 40;
    const QPointF origin(20, 10);
    const QRectF bounds = InstrumentRender::textBounds(text, origin, size);

    QImage surface = textSurface(600, 120);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&surface);
        painter.setFont(InstrumentRender::font(size));
        painter.setPen(Qt::black);
        painter.drawText(QPointF(origin.x(), origin.y() + InstrumentRender::ascent(size)), text);
    }
    const QRect ink = inkBounds(surface);
    ASSERT_FALSE(ink.isEmpty());
    // Glyphs may overhang their advance sideways, hence two pixels of slack here but none above or
    // below. QRect::right() is the last pixel inside, so the edge is one further.
    EXPECT_GE(ink.left(), std::floor(bounds.left()) - 2);
    EXPECT_LE(ink.right() + 1, std::ceil(bounds.right()) + 2);
    EXPECT_GE(ink.top(), std::floor(bounds.top()));
    EXPECT_LE(ink.bottom() + 1, std::ceil(bounds.bottom()));
    EXPECT_GT(ink.width(), 0.8 * bounds.width());
}

TEST(InstrumentRenderTextTest, Palette)
{
    EXPECT_EQ(InstrumentRender::rgb(AnnotationColor::optic), (InstrumentRender::RGB{87, 199, 212}));
    EXPECT_EQ(InstrumentRender::rgb(AnnotationColor::paper), (InstrumentRender::RGB{238, 244, 245}));
    EXPECT_EQ(InstrumentRender::rgb(AnnotationColor::yellow), (InstrumentRender::RGB{255, 196, 0}));
    EXPECT_EQ(InstrumentRender::rgb(AnnotationColor::red), (InstrumentRender::RGB{229, 72, 77}));
    EXPECT_EQ(InstrumentRender::rgb(AnnotationColor::green), (InstrumentRender::RGB{22, 163, 74}));
    const QColor ink = InstrumentRender::qColor(InstrumentRender::redactionInk, 0.5);
    EXPECT_EQ(ink.red(), 8);
    EXPECT_EQ(ink.green(), 9);
    EXPECT_EQ(ink.blue(), 11);
    EXPECT_NEAR(ink.alphaF(), 0.5, 1.0 / 65535); // Qt keeps 16 bits a channel
}

} // namespace KestruneKit

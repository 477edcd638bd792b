/*
 * Checks how a window and its shadow are located in a captured image from the alpha channel and
 * the expected window size. Each test paints a half-transparent shadow and an opaque window at
 * known places, then compares the placement found with them. The placement in turn yields margins,
 * and a frame grown by them, at a given scale.
 */
#include "kit/image/WindowShadowFrame.h"

#include <gtest/gtest.h>

#include <QPainter>

namespace KestruneKit {
namespace {

using WindowShadowFrame::Margin;
using WindowShadowFrame::Placement;

// A transparent image with a half-transparent shadow rectangle and an opaque window inside it.
QImage shadowedWindow(QSize size, QRect shadow, QRect window,
                      QImage::Format format = QImage::Format_ARGB32_Premultiplied)
{
    QImage image(size, format);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Source mode stores each colour with its own alpha instead of blending it with the pixels
    // below.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(shadow, QColor(0, 0, 0, 128));
    painter.fillRect(window, QColor(200, 120, 40, 255));
    return image;
}

QImage standardImage(QImage::Format format = QImage::Format_ARGB32_Premultiplied)
{
    // The window sits 10 pixels inside the shadow on every side.
    return shadowedWindow({100, 80}, {10, 10, 80, 60}, {20, 20, 60, 40}, format);
}

} // namespace

TEST(WindowShadowFrameTest, FindsWindowAndShadow)
{
    for (const auto format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGBA8888,
                              QImage::Format_RGBA8888_Premultiplied, QImage::Format_ARGB32}) {
        SCOPED_TRACE(format);
        const auto placement = WindowShadowFrame::placement(standardImage(format), 60, 40);
        ASSERT_TRUE(placement);
        EXPECT_EQ(placement->crop, QRectF(10, 10, 80, 60));
        // The crop is in image coordinates, but the window is relative to the crop: 20 - 10 = 10.
        EXPECT_EQ(placement->window, QRectF(10, 10, 60, 40));
        EXPECT_EQ(placement->margin(2), (Margin{5, 5, 5, 5}));
        EXPECT_EQ(placement->margin(1), (Margin{10, 10, 10, 10}));
    }
}

TEST(WindowShadowFrameTest, UnevenShadowGivesUnevenMarginsAndFrame)
{
    // Shadow reaching 4 px above, 6 left, 12 below and 8 right of a 30 x 20 window.
    const QImage image = shadowedWindow({64, 50}, {2, 3, 44, 36}, {8, 7, 30, 20});
    const auto placement = WindowShadowFrame::placement(image, 30, 20);
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->crop, QRectF(2, 3, 44, 36));
    EXPECT_EQ(placement->window, QRectF(6, 4, 30, 20));
    // Margins run top, left, bottom, right and are divided by the scale: 4, 6, 12 and 8 pixels
    // become 2, 3, 6 and 4.
    EXPECT_EQ(placement->margin(2), (Margin{2, 3, 6, 4}));
    // The origin moves out by the left and top margins, 500 - 3 and 300 - 2; the size grows by
    // both sides, 15 + 3 + 4 = 22 and 10 + 2 + 6 = 18.
    EXPECT_EQ(placement->shadowedFrame(QRectF(500, 300, 15, 10), 2), QRectF(497, 298, 22, 18));
    EXPECT_EQ(placement->shadowedFrame(QRectF(500, 300, 30, 20), 1), QRectF(494, 296, 44, 36));
}

TEST(WindowShadowFrameTest, WindowSizeToleratesOnePixel)
{
    const QImage image = standardImage();
    struct Case {
        qint64 width;
        qint64 height;
        bool matches;
    };
    // Each side may differ from the 60 x 40 window by one pixel, but not by two; a zero or
    // negative size matches nothing.
    const Case cases[] = {
        {60, 40, true}, {61, 41, true}, {59, 39, true}, {62, 40, false},
        {60, 38, false}, {0, 40, false}, {60, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_EQ(WindowShadowFrame::placement(image, c.width, c.height).has_value(), c.matches);
    }
}

TEST(WindowShadowFrameTest, NeedsAnOpaqueWindow)
{
    // The empty window rectangle paints nothing, so the highest alpha is the shadow's 128.
    QImage translucent = shadowedWindow({40, 40}, {5, 5, 30, 30}, {});
    EXPECT_EQ(WindowShadowFrame::placement(translucent, 30, 30), std::nullopt);

    QImage almost = shadowedWindow({40, 40}, {5, 5, 30, 30}, {});
    // This covers the whole image, and alpha 254 still does not count as opaque.
    almost.fill(QColor(0, 0, 0, 254));
    EXPECT_EQ(WindowShadowFrame::placement(almost, 40, 40), std::nullopt);

    QImage empty(40, 40, QImage::Format_ARGB32_Premultiplied);
    empty.fill(Qt::transparent);
    EXPECT_EQ(WindowShadowFrame::placement(empty, 40, 40), std::nullopt);

    EXPECT_EQ(WindowShadowFrame::placement(QImage(), 1, 1), std::nullopt);
}

TEST(WindowShadowFrameTest, WindowAtTheCornerAndImagesWithoutAlpha)
{
    const QImage corner = shadowedWindow({50, 40}, {0, 0, 46, 38}, {0, 0, 40, 30});
    const auto placement = WindowShadowFrame::placement(corner, 40, 30);
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->crop, QRectF(0, 0, 46, 38));
    EXPECT_EQ(placement->window, QRectF(0, 0, 40, 30));
    // No shadow shows above or left of the window; 38 - 30 = 8 pixels below and 46 - 40 = 6 on the
    // right are halved.
    EXPECT_EQ(placement->margin(2), (Margin{0, 0, 4, 3}));

    // Without an alpha channel every pixel is opaque, so the whole image is the window and no
    // margin is left.
    QImage opaque(30, 20, QImage::Format_RGB32);
    opaque.fill(Qt::white);
    const auto whole = WindowShadowFrame::placement(opaque, 30, 20);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, (Placement{QRectF(0, 0, 30, 20), QRectF(0, 0, 30, 20)}));
    EXPECT_EQ(whole->margin(2), Margin::zero());
}

} // namespace KestruneKit

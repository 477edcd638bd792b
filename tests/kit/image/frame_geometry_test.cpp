/*
 * Pins exact numbers for the arithmetic that places a capture on a padded canvas, and checks the
 * value types that describe such a frame. Padding comes from the content's size, the canvas adds
 * it on both sides and widens or heightens to the chosen ratio, and a separate refusal check
 * judges the resulting sides and area. The style tests then cover the fallback to the automatic
 * ratio past a pixel cap, lookup by raw value, labels, and equality. The tests share no state, and
 * most are tables or loops whose failure message names the failing row.
 */
#include "kit/image/FrameGeometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace KestruneKit {

// The expected values follow 3, 6 and 10 percent of the longer side for small, medium and large,
// rounded, raised to even, then held within limits per size. Medium on 10 x 1920 gives 115.2, then
// 115, then 116. Small on 300 x 200 gives 9 and is lifted to 24, while on 5000 it gives 150 and is
// cut to 100. A NaN side must still yield a finite padding, here medium's lower limit of 48.
TEST(FrameGeometryTest, Padding)
{
    struct Row {
        FramePadding padding;
        double width;
        double height;
        double expected;
    };
    const Row rows[] = {
        {FramePadding::small, 1000, 800, 30},  {FramePadding::small, 1017, 800, 32}, // 30.51 -> 31 -> even
        {FramePadding::small, 1050, 800, 32},  {FramePadding::small, 300, 200, 24},
        {FramePadding::small, 5000, 800, 100}, {FramePadding::medium, 1000, 10, 60},
        {FramePadding::large, 1050, 10, 106},  {FramePadding::large, 800, 600, 80},
        {FramePadding::medium, 10, 1920, 116}, {FramePadding::large, 100000, 1, 320},
        {FramePadding::medium, std::numeric_limits<double>::quiet_NaN(), 10, 48},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(FrameGeometry::padding(row.padding, row.width, row.height), row.expected)
            << rawValue(row.padding).toStdString() << " " << row.width << " x " << row.height;
    }
}

// The content plus padding on both sides is a minimum: one padded side is kept and the other grows
// to reach the ratio. Large on 800 x 600 pads by 80 to 960 x 760. For 4:3 that is too narrow, so
// the height stays and the width becomes 1013.33, giving 1014. For 9:16 it is too wide, so the
// width stays and the height, 1706.67, lands on the nearest even number, 1706.
TEST(FrameGeometryTest, CanvasSizes)
{
    struct Row {
        FramePadding padding;
        QSizeF content;
        FrameRatio ratio;
        QSizeF expected;
    };
    const Row rows[] = {
        {FramePadding::large, {800, 600}, FrameRatio::automatic, {960, 760}},
        {FramePadding::large, {800, 600}, FrameRatio::square, {960, 960}},
        {FramePadding::large, {800, 600}, FrameRatio::fourThree, {1014, 760}},
        {FramePadding::large, {800, 600}, FrameRatio::sixteenNine, {1352, 760}},
        {FramePadding::large, {800, 600}, FrameRatio::fourFive, {960, 1200}},
        {FramePadding::large, {800, 600}, FrameRatio::nineSixteen, {960, 1706}},
        {FramePadding::small, {1000, 1000}, FrameRatio::automatic, {1060, 1060}},
        {FramePadding::small, {1000, 1000}, FrameRatio::square, {1060, 1060}},
        {FramePadding::small, {1000, 1000}, FrameRatio::fourThree, {1414, 1060}},
        {FramePadding::small, {1000, 1000}, FrameRatio::sixteenNine, {1884, 1060}},
        {FramePadding::small, {1000, 1000}, FrameRatio::fourFive, {1060, 1326}},
        {FramePadding::small, {1000, 1000}, FrameRatio::nineSixteen, {1060, 1884}},
        {FramePadding::medium, {1920, 1080}, FrameRatio::automatic, {2152, 1312}},
        {FramePadding::medium, {1920, 1080}, FrameRatio::sixteenNine, {2332, 1312}},
        {FramePadding::medium, {1920, 1080}, FrameRatio::square, {2152, 2152}},
        {FramePadding::medium, {1920, 1080}, FrameRatio::nineSixteen, {2152, 3826}},
        // auto keeps fractions; fixed ratios round up and even both sides
        {FramePadding::small, {100.5, 51}, FrameRatio::automatic, {148.5, 99}},
        {FramePadding::small, {100.5, 51}, FrameRatio::square, {150, 150}},
        // padded 900 x 675 is exactly 4:3, so wide; decided after evening (900 x 676) it would
        // not be, and the canvas would be 902 x 676
        {FramePadding::small, {848, 623}, FrameRatio::fourThree, {900, 676}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(FrameGeometry::canvasSize(row.padding, row.ratio, row.content), row.expected)
            << row.content.width() << " x " << row.content.height() << " " << rawValue(row.ratio).toStdString();
    }
}

TEST(FrameGeometryTest, PlacementCornersAndShadow)
{
    // Centring leaves 59 / 2 = 29.5 on the left, which drops to 29 so that the content starts on a
    // whole pixel.
    EXPECT_EQ(FrameGeometry::contentOrigin(QSizeF(160, 110), QSizeF(101, 50)), QPointF(29, 30));
    // The radius is 2 percent of the shorter side, held between 8 and 24: 200 gives 4 and is
    // lifted to 8, 2000 gives 40 and is cut to 24.
    EXPECT_EQ(FrameGeometry::cornerRadius(300, 200), 8);
    EXPECT_EQ(FrameGeometry::cornerRadius(2000, 1000), 20);
    EXPECT_EQ(FrameGeometry::cornerRadius(3000, 2000), 24);
    EXPECT_EQ(FrameGeometry::cornerRadius(1100, 1125), 22); // 22.0
    EXPECT_EQ(FrameGeometry::cornerRadius(1125, 1200), 23); // 22.5 rounds away from zero
    // Both shadow values derive from the padding alone, a sixth for the offset and a third for the
    // blur, each rounded to a whole number.
    EXPECT_EQ(FrameGeometry::shadowOffset(80), 13);  // 13.33
    EXPECT_EQ(FrameGeometry::shadowOffset(45), 8);   // 7.5
    EXPECT_EQ(FrameGeometry::shadowBlur(80), 27);    // 26.67
    EXPECT_EQ(FrameGeometry::shadowBlur(48), 16);
}

// The limits are inclusive: 1048576 x 1024 is exactly 1073741824 and passes. An infinite side also
// exceeds the area, yet the side message is expected, so sides have to be judged before the area.
// NaN compares false with everything, so the side test must accept only what is proven in range.
TEST(FrameGeometryTest, CanvasRefusals)
{
    const QString side = QStringLiteral("has a side outside 1 to 1048576 pixels");
    const QString area = QStringLiteral("holds more than 1073741824 pixels, past any capture's frame");
    EXPECT_EQ(FrameGeometry::canvasRefusal(1048577, 10), side);
    EXPECT_EQ(FrameGeometry::canvasRefusal(0, 10), side);
    EXPECT_EQ(FrameGeometry::canvasRefusal(10, 0.5), side);
    EXPECT_EQ(FrameGeometry::canvasRefusal(std::numeric_limits<double>::quiet_NaN(), 10), side);
    EXPECT_EQ(FrameGeometry::canvasRefusal(10, std::numeric_limits<double>::infinity()), side);
    EXPECT_EQ(FrameGeometry::canvasRefusal(40000, 30000), area);
    EXPECT_EQ(FrameGeometry::canvasRefusal(1048576, 1024), std::nullopt); // exactly the area limit
    EXPECT_EQ(FrameGeometry::canvasRefusal(1, 1), std::nullopt);
}

// The canvas computation has no failure result of its own, so bad content has to come out as a
// size that the refusal check rejects, whichever ratio is chosen. The padding stays finite for
// NaN, but adding it to a NaN side leaves NaN.
TEST(FrameGeometryTest, NonFiniteAndHugeContentEndsRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const QSizeF content : {QSizeF(nan, 10), QSizeF(1e308, 1e308), QSizeF(std::numeric_limits<double>::infinity(), 5)}) {
        for (const auto ratio : allCases<FrameRatio>()) {
            const QSizeF canvas = FrameGeometry::canvasSize(FramePadding::medium, ratio, content);
            EXPECT_TRUE(FrameGeometry::canvasRefusal(canvas.width(), canvas.height()))
                << content.width() << " " << rawValue(ratio).toStdString();
        }
    }
}

TEST(FrameGeometryTest, PixelCapFitsAutoWithItsNotice)
{
    const FrameStyle style(FrameGround::gradient(FrameGradient::sea), FramePadding::medium, FrameRatio::sixteenNine);
    // True means the canvas is over the cap. Padding stops at 200 here, so the padded size is
    // 12400 x 3400; 16:9 needs a height of 6975, evened to 6976, which makes 86502400 pixels.
    EXPECT_TRUE(FrameGeometry::passesPixelCap(style.padding, style.ratio, QSizeF(12000, 3000)));
    EXPECT_EQ(FrameGeometry::canvasSize(style.padding, style.ratio, QSizeF(12000, 3000)), QSizeF(12400, 6976));
    const FrameStyle fitted = style.fitted(12000, 3000);
    EXPECT_EQ(fitted.ratio, FrameRatio::automatic);
    EXPECT_EQ(fitted.padding, FramePadding::medium);
    EXPECT_EQ(fitted.ground, style.ground);
    EXPECT_EQ(style.autoFallbackNotice(12000, 3000),
              QStringLiteral("the 16:9 canvas for a 12000 by 3000 capture would be 12400 by 6976, 86502400 pixels, past "
                             "the frame's cap of 80000000; framed at Auto, 12400 by 3400, the padding kept"));

    EXPECT_EQ(style.fitted(1920, 1080), style);
    EXPECT_EQ(style.autoFallbackNotice(1920, 1080), std::nullopt);
    const FrameStyle automatic(FrameGround::gradient(FrameGradient::sea), FramePadding::medium, FrameRatio::automatic);
    // The automatic ratio never counts as past the cap, even at about ten billion pixels, because
    // there is no smaller ratio to fall back to; hence no notice either.
    EXPECT_FALSE(FrameGeometry::passesPixelCap(automatic.padding, automatic.ratio, QSizeF(100000, 100000)));
    EXPECT_EQ(automatic.autoFallbackNotice(100000, 100000), std::nullopt);
}

TEST(FrameStyleTest, CasesLabelsAndRawValues)
{
    EXPECT_EQ(allCases<FrameBackground>().size(), 6u);
    EXPECT_EQ(allCases<FrameGradient>().size(), 8u);
    // The label is not the raw value: "16:9" is only for display, and lookup is also
    // case-sensitive.
    EXPECT_EQ(fromRawValue<FrameRatio>(u"16:9"), std::nullopt);
    EXPECT_EQ(fromRawValue<FrameRatio>(u"sixteenNine"), FrameRatio::sixteenNine);
    EXPECT_EQ(fromRawValue<FrameRatio>(u"auto"), FrameRatio::automatic);
    EXPECT_EQ(fromRawValue<FramePadding>(u"Medium"), std::nullopt);
    // Order matters, since the labels are collected in the order in which the cases are
    // enumerated.
    const QStringList ratioLabels{"Auto", "1:1", "4:3", "16:9", "4:5", "9:16"};
    QStringList labels;
    for (const auto ratio : allCases<FrameRatio>()) {
        labels << displayName(ratio);
    }
    EXPECT_EQ(labels, ratioLabels);
    EXPECT_EQ(rgb(FrameBackground::optic), (InstrumentRender::RGB{87, 199, 212}));
    EXPECT_EQ(FrameGround::gradient(FrameGradient::plum).displayName(), QStringLiteral("Plum"));
    EXPECT_EQ(FrameGround::fill(FrameBackground::green).displayName(), QStringLiteral("Green"));
    EXPECT_EQ(FrameGround::image(FrameImage{QImage(), QUuid::createUuid()}).displayName(), QStringLiteral("Image"));
}

// The dark gradients are listed by hand, so a new gradient that computes as dark fails here until
// it is added.
TEST(FrameStyleTest, DarkGradientsFollowTheLuminanceRule)
{
    for (const auto gradient : allCases<FrameGradient>()) {
        const bool expected = gradient == FrameGradient::night || gradient == FrameGradient::sea
            || gradient == FrameGradient::plum;
        EXPECT_EQ(isDark(gradient), expected) << rawValue(gradient).toStdString();
    }
}

TEST(FrameStyleTest, PicturesCompareByTokenAndBackgroundReadsTheFill)
{
    QImage red(4, 4, QImage::Format_RGBA8888);
    red.fill(Qt::red);
    QImage blue(8, 8, QImage::Format_RGBA8888);
    blue.fill(Qt::blue);
    const QUuid token = QUuid::createUuid();
    // Equality looks at the token and ignores the pixels, so changed pixels under an old token
    // would go unnoticed; a different picture needs a new token.
    EXPECT_EQ((FrameImage{red, token}), (FrameImage{blue, token}));
    EXPECT_NE((FrameImage{red, token}), (FrameImage{red, QUuid::createUuid()}));
    const FrameStyle a(FrameGround::image({red, token}), FramePadding::small, FrameRatio::square);
    const FrameStyle b(FrameGround::image({blue, token}), FramePadding::small, FrameRatio::square);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, FrameStyle(FrameGround::image({red, token}), FramePadding::large, FrameRatio::square));

    FrameStyle style = a;
    // A picture ground has no fill colour to report, so bench stands in for it. Setting a
    // background replaces the whole ground, picture included, and leaves the padding alone.
    EXPECT_EQ(style.background(), FrameBackground::bench);
    style.setBackground(FrameBackground::yellow);
    EXPECT_EQ(style.ground, FrameGround::fill(FrameBackground::yellow));
    EXPECT_EQ(style.background(), FrameBackground::yellow);
    EXPECT_EQ(style.padding, FramePadding::small);

    const FrameStyle plain(FrameBackground::red);
    EXPECT_EQ(plain.padding, FramePadding::medium);
    EXPECT_EQ(plain.ratio, FrameRatio::automatic);
}

} // namespace KestruneKit

#include "kit/overlay/ReadoutFormatter.h"
#include "kit/overlay/ReadoutPlacement.h"

#include "OverlayPrinters.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace KestruneKit {

TEST(ReadoutFormatterTest, SelectionReadout)
{
    struct Case {
        QRectF rect;
        ReadoutUnit unit;
        const char* expected;
    };
    const Case cases[] = {
        {{12, 30, 640, 480}, ReadoutUnit::points, "W 640  H 480  X 12  Y 30  PT"},
        {{-12.5, 30.4, 640.5, 479.5}, ReadoutUnit::pixels, "W 641  H 480  X -13  Y 30  PX"},
        {{-0.4, 0, 0, 0}, ReadoutUnit::pixels, "W 0  H 0  X 0  Y 0  PX"},           // no "-0"
        {{100, 50, -40, -20}, ReadoutUnit::points, "W 40  H 20  X 60  Y 30  PT"},    // standard form
        {{0, 0, 1234567, 10}, ReadoutUnit::points, "W 1234567  H 10  X 0  Y 0  PT"}, // no grouping
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadoutFormatter::selection(c.rect, c.unit), QString::fromUtf8(c.expected));
    }
}

TEST(ReadoutFormatterTest, ColorReadout)
{
    EXPECT_EQ(ReadoutFormatter::color(QStringLiteral("ff8800"), 12, 34), QStringLiteral("#FF8800 \u00B7 12,34 PX"));
    EXPECT_EQ(ReadoutFormatter::color(QStringLiteral("ff00aa"), 3, 4), QStringLiteral("#FF00AA \u00B7 3,4 PX"));
    EXPECT_EQ(ReadoutFormatter::color(QStringLiteral("#ff00aa"), 3, 4), QStringLiteral("#FF00AA \u00B7 3,4 PX"));
    // The loupe passes an empty text when the pixel cannot be sampled.
    EXPECT_EQ(ReadoutFormatter::color(QString(), -1, 1234567), QStringLiteral("# \u00B7 -1,1234567 PX"));
}

TEST(ReadoutFormatterTest, NumbersIgnoreTheLocale)
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString selection = ReadoutFormatter::selection(QRectF(0, 0, 12345, 1), ReadoutUnit::pixels);
    const QString color = ReadoutFormatter::color(QStringLiteral("abc"), 12345, 2);
    QLocale::setDefault(previous);
    EXPECT_EQ(selection, QStringLiteral("W 12345  H 1  X 0  Y 0  PX"));
    EXPECT_EQ(color, QStringLiteral("#ABC \u00B7 12345,2 PX"));
}

TEST(ReadoutPlacementTest, PlateGoesBeyondThenInsideAndStaysInBounds)
{
    const QRectF screen(0, 0, 1440, 900);
    struct Case {
        QSizeF plate;
        QRectF selection;
        QRectF bounds;
        QPointF expected;
    };
    const Case cases[] = {
        {{100, 30}, {200, 100, 300, 200}, screen, {400, 62}},   // beyond the minY edge
        {{100, 30}, {200, 10, 300, 200}, screen, {400, 218}},   // beyond the maxY edge
        {{100, 30}, {200, 38, 300, 200}, screen, {400, 0}},     // exactly fits above (inclusive)
        {{100, 30}, {200, 10, 300, 852}, screen, {400, 870}},     // exactly fits below
        {{100, 30}, {200, 10, 300, 880}, screen, {392, 18}},    // neither: inside the top-right corner
        {{100, 30}, {0, 300, 50, 100}, screen, {0, 262}},       // clamped to the min x
        {{100, 30}, {1400, 300, 200, 100}, screen, {1340, 262}}, // clamped to the max x
        {{2000, 30}, {200, 100, 300, 200}, screen, {0, 62}},    // wider than the bounds: min x wins
        {{100, 1000}, {200, 100, 300, 200}, screen, {392, 0}},  // taller than the bounds: min y wins
    };
    for (const auto& c : cases) {
        const QPointF origin = ReadoutPlacement::origin(c.plate, c.selection, c.bounds);
        EXPECT_EQ(origin.x(), c.expected.x()) << c.selection;
        EXPECT_EQ(origin.y(), c.expected.y()) << c.selection;
    }
}

} // namespace KestruneKit

// Where the loupe stands next to the pointer, and its readout.
#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/LoupeView.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QWidget>

#include <set>

using namespace Kestrune;

namespace {

TEST(LoupeView, PlacementFlipsNearEdgesAndKeepsClearOfTheBar)
{
    // y grows upwards; the bar is centred at the bottom.
    const QRectF bounds(0, 0, 1920, 1080);
    const QRectF bar(700, 30, 500, 36);
    const QSizeF size(120, 149);
    struct Case {
        QPointF cursor;
        QPointF expected;
    };
    const Case cases[] = {
        {{500, 600}, {524, 427}},   // right of and below the pointer
        {{1850, 600}, {1706, 427}}, // near the right edge: left of it
        {{500, 100}, {524, 124}},   // near the bottom edge: above it
        {{1850, 100}, {1706, 124}}, // near the bottom-right corner: both
        {{800, 200}, {824, 224}},   // below would cover the bar: above instead
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoupeView::placement(c.cursor, bounds, bar, size), c.expected)
            << c.cursor.x() << "," << c.cursor.y();
    }
    // Every candidate covers a bar spanning the display: 24 points above the bar, on the preferred
    // side.
    const QRectF wideBar(0, 0, 1920, 300);
    EXPECT_EQ(LoupeView::placement({500, 200}, bounds, wideBar, size), QPointF(524, 324));
}

TEST(LoupeView, ReadoutTextAndItsWidthGrowWithLongerText)
{
    EXPECT_EQ(LoupeView::readoutText(QStringLiteral("1a2b3c"), 12, 40), QStringLiteral("#1A2B3C · 12,40 PX"));
    EXPECT_EQ(LoupeView::readoutText(QString(), 0, 0), QStringLiteral("# · 0,0 PX"));
    EXPECT_GT(LoupeView::readoutWidth(LoupeView::readoutText(QStringLiteral("FFFFFF"), 12345, 67890)),
              LoupeView::readoutWidth(LoupeView::readoutText(QStringLiteral("FFFFFF"), 1, 2)));
}

TEST(LoupeView, HidingResetsTheAnnouncerAndNotifiesOnlyOnAChange)
{
    QWidget overlay;
    auto* loupe = new LoupeView(&overlay);
    loupe->setLoupeHidden(true);
    int layoutChanges = 0;
    AccessibilityNotifications::setPoster([&](QAccessibleEvent* event) {
        layoutChanges += event->type() == QAccessible::LocationChanged && event->object() == &overlay;
    });
    loupe->setLoupeHidden(false);
    loupe->announcer().announce(QStringLiteral("#000000 · 1,1 PX"));
    loupe->setLoupeHidden(true);
    loupe->setLoupeHidden(true);
    AccessibilityNotifications::setPoster(nullptr);
    EXPECT_FALSE(loupe->announcer().announced());
    EXPECT_FALSE(loupe->announcer().pending());
    EXPECT_TRUE(loupe->isHidden());
    EXPECT_EQ(layoutChanges, 2) << "one for showing, one for hiding";
}

TEST(LoupeView, IsAStaticTextNamedPixelSampleWhoseValueIsTheReadout)
{
    LoupeView loupe;
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&loupe);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->role(), QAccessible::StaticText);
    EXPECT_EQ(element->text(QAccessible::Name), "Pixel sample");
    EXPECT_EQ(element->text(QAccessible::Value), QString()) << "no value while the readout is empty";
    loupe.tagText = LoupeView::readoutText(QStringLiteral("1a2b3c"), 12, 40);
    EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("#1A2B3C · 12,40 PX"));
}

// The rows of the pixel square (0 at its top) that differ from a white block in column `x`.
std::set<int> litRows(const QImage& shot, int x)
{
    std::set<int> rows;
    for (int y = 0; y < static_cast<int>(LoupeView::squareSide); ++y) {
        if (shot.pixel(x, y) != qRgb(255, 255, 255)) {
            rows.insert(y);
        }
    }
    return rows;
}

TEST(LoupeView, GridLinesRunAlongTheLowerEdgeOfEachCellRowAndTheLeftEdgeOfEachCellColumn)
{
    QImage white(15, 15, QImage::Format_RGBA8888_Premultiplied);
    white.fill(Qt::white);
    for (const int width : {120, 160}) {
        LoupeView loupe;
        loupe.block = KestruneKit::Bitmap::fromImage(white);
        loupe.resize(width, static_cast<int>(LoupeView::plateHeight));
        const QImage shot = loupe.grab().toImage();
        const int gx = (width - 120) / 2;
        // Inside cell column 0, clear of the vertical lines: the square's top border, the lines one
        // row above each cell boundary, and the centre cross through cell row 7.
        std::set<int> expected{0, 60};
        for (int k = 1; k <= 14; ++k) {
            expected.insert(8 * k - 1);
        }
        EXPECT_EQ(litRows(shot, gx + 4), expected) << width;
        // Along cell row 0, clear of the horizontal lines: the left border, the lines at each cell
        // boundary, the centre cross and the right border.
        std::set<int> columns;
        for (int x = gx; x < gx + 120; ++x) {
            if (shot.pixel(x, 3) != qRgb(255, 255, 255)) {
                columns.insert(x - gx);
            }
        }
        std::set<int> expectedColumns{0, 60, 119};
        for (int k = 1; k <= 14; ++k) {
            expectedColumns.insert(8 * k);
        }
        EXPECT_EQ(columns, expectedColumns) << width;
    }
}

TEST(LoupeView, CastsASoftShadowBelowItselfOntoWhatItCovers)
{
    QWidget ground;
    ground.resize(400, 400);
    QPalette white = ground.palette();
    white.setColor(QPalette::Window, Qt::white);
    ground.setPalette(white);
    ground.setAutoFillBackground(true);
    auto* loupe = new LoupeView(&ground);
    loupe->move(140, 100);
    loupe->setLoupeHidden(false);
    const QImage shot = ground.grab().toImage();
    const int loupeBottom = 100 + loupe->height();
    const auto darkness = [&](int x, int y) { return 255 - qGray(shot.pixel(x, y)); };
    EXPECT_EQ(darkness(10, 10), 0) << "far from the loupe the ground is untouched";
    // The shadow falls downwards: darker just below the loupe than just above it.
    EXPECT_GT(darkness(200, loupeBottom + 8), 20);
    EXPECT_GT(darkness(200, loupeBottom + 8), darkness(200, 100 - 8) + 10);
    EXPECT_EQ(darkness(200, loupeBottom + 60), 0) << "and fades out within its blur";
}

} // namespace

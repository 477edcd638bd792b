// Where the loupe stands next to the pointer, and its readout.
#include "app/overlay/LoupeView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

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

TEST(LoupeView, HidingResetsTheAnnouncerOnlyOnAChange)
{
    LoupeView loupe;
    loupe.setLoupeHidden(false);
    loupe.announcer().announce(QStringLiteral("#000000 · 1,1 PX"));
    loupe.setLoupeHidden(true);
    EXPECT_FALSE(loupe.announcer().announced());
    EXPECT_FALSE(loupe.announcer().pending());
    EXPECT_TRUE(loupe.isHidden());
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

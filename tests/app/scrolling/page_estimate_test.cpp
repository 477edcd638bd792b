// The page estimate: its arithmetic, and the log lines and results over trees of the test's own
// making (scroll_probe_x11_test estimates real windows).
#include "app/scrolling/PageEstimate.h"
#include "platform/log/SystemLog.h"
#include "tests/app/scrolling/ScrollTrees.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Kestrune;
using KestruneKit::ScrollDirection;
using KestruneTest::FakeAccessibilityReader;
using KestruneTest::ScrollTree;

TEST(PageEstimateTest, PagesFromBarGeometry)
{
    struct Case {
        double bar;
        double thumb;
        double offset;
        ScrollDirection direction;
        std::optional<qint64> pages;
    };
    constexpr auto down = ScrollDirection::down;
    constexpr auto up = ScrollDirection::up;
    const Case cases[] = {
        {800, 200, 150, down, 4}, // 450 points to go: 2.25 thumbs, up to 3, plus 1
        {800, 200, 150, up, 2},   // 150 points: 0.75, up to 1, plus 1
        {800, 200, 600, down, 1}, // at the very bottom
        {800, 200, 0, up, 1},
        {800, 200, 0, down, 4},   // exactly 3 thumbs
        {800, 200, 700, down, 1}, // beyond the travel: clamped
        {800, 200, -50, up, 1},
        {800, 800, 0, down, std::nullopt}, // the thumb fills the bar
        {800, 0, 0, down, std::nullopt},
        {800, 900, 0, down, std::nullopt},
        {100000, 0.99, 0, down, std::nullopt}, // more than 99 999 pages
        {100000, 1, 0, down, 100000},        // 99 999 pages: still estimated
        {std::numeric_limits<double>::quiet_NaN(), 200, 0, down, std::nullopt},
        {800, 200, std::numeric_limits<double>::infinity(), down, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scrollPages(c.bar, c.thumb, c.offset, c.direction), c.pages)
            << c.bar << " " << c.thumb << " " << c.offset << " " << int(c.direction);
    }
}

TEST(PageEstimateTest, EstimatesTheMatchedWindowsLargestScrollArea)
{
    for (const auto shape : {ScrollTree::Shape::gtk, ScrollTree::Shape::qt}) {
        KestrunePlatform::SystemLog::Capture log;
        // A 800-point viewport over 5 000 points: 4 200 to go, 5.25 viewports, so 6 + 1 pages.
        ScrollTree tree(shape, QRect(100, 50, 1000, 800));
        EXPECT_EQ(estimatedScrollPages(tree.reader, FakeAccessibilityReader::pid, ScrollDirection::down,
                                       QRectF(98, 52, 1002, 798)),
                  7);
        EXPECT_EQ(estimatedScrollPages(tree.reader, FakeAccessibilityReader::pid, ScrollDirection::up,
                                       QRectF(100, 50, 1000, 800)),
                  1);
        EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Kestrune capture: page estimate 7 down"),
                                            QStringLiteral("Kestrune capture: page estimate 1 up")}));
    }
}

TEST(PageEstimateTest, UnavailableCasesSayWhy)
{
    KestrunePlatform::SystemLog::Capture log;
    ScrollTree tree(ScrollTree::Shape::gtk, QRect(0, 0, 1000, 800), 0);
    // Nothing to scroll: the thumb fills the bar.
    EXPECT_FALSE(estimatedScrollPages(tree.reader, FakeAccessibilityReader::pid, ScrollDirection::down,
                                      QRectF(0, 0, 1000, 800)));
    // No window within 2 points of the frame.
    EXPECT_FALSE(estimatedScrollPages(tree.reader, FakeAccessibilityReader::pid, ScrollDirection::up,
                                      QRectF(0, 0, 1000, 802.5)));
    // A bar whose value is no number.
    tree.reader.nodes["/bar"].value->maximum = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(estimatedScrollPages(tree.reader, FakeAccessibilityReader::pid, ScrollDirection::down,
                                      QRectF(0, 0, 1000, 800)));
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Kestrune capture: page estimate unavailable down"),
                                        QStringLiteral("Kestrune capture: page estimate unavailable (AX)"),
                                        QStringLiteral("Kestrune capture: page estimate unavailable (AX)")}));
}

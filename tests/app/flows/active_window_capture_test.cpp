// The choices of the captures without the overlay: which window, whether an area may be repeated,
// and which pixels it covers.
#include "app/flows/ActiveWindowCapture.h"
#include "app/flows/SingleFrameDelivery.h"

#include <gtest/gtest.h>

using namespace Kestrune;

namespace {

// Checks the decisions behind overlay-free captures as plain functions of their input, with no
// window system involved. The three builders make windows, displays and recorded areas holding
// just the fields those decisions need. The tests then cover which window is chosen, when a
// recorded area is refused, and how fractional points become whole pixels. The display sits at x
// 1920, so mixing up global and display-local coordinates shows in the results.
CapturableWindow window(std::uint32_t id, std::int32_t pid)
{
    CapturableWindow w;
    w.id = id;
    w.ownerPid = pid;
    return w;
}

CapturableDisplay display(QSizeF size, double scale, std::optional<QString> uuid)
{
    CapturableDisplay d;
    d.frame = QRectF(QPointF(1920, 0), size);
    d.scale = scale;
    d.uuid = std::move(uuid);
    return d;
}

Preferences::AreaCapture area(QRectF rect, QSizeF displaySize, std::optional<QString> uuid)
{
    Preferences::AreaCapture a;
    a.displayID = 5;
    a.displayUUID = std::move(uuid);
    a.displaySize = displaySize;
    a.rect = rect;
    return a;
}

} // namespace

// List order stands for front to back. An active id found in the list wins outright; failing that,
// the first window of the given process is taken. The front window of the whole list is the answer
// only when neither an id nor a process is given.
TEST(ActiveWindowCaptureTest, TakesTheActiveWindowElseTheFrontWindowOfItsProcessElseTheFrontWindow)
{
    // Window 4's client names no process (owner 0): it is still the one taken while active.
    const QList<CapturableWindow> list{window(1, 10), window(2, 20), window(3, 20), window(4, 0)};
    struct Case {
        std::optional<std::uint32_t> active;
        std::optional<std::int32_t> pid;
        std::optional<std::uint32_t> chosen;
    };
    // Id 77 is in no list entry. With process 20 it falls back to window 2, which comes before
    // window 3; with process 99, or with no process, the result is nothing rather than window 1.
    for (const Case& c : {Case{4, std::nullopt, 4}, Case{3, 20, 3}, Case{1, 10, 1}, Case{77, 20, 2},
                          Case{77, 99, std::nullopt}, Case{77, std::nullopt, std::nullopt},
                          Case{std::nullopt, std::nullopt, 1}}) {
        const auto chosen = ActiveWindowCapture::chooseWindow(list, c.active, c.pid);
        // Both sides are optionals, so choosing no window is compared like any other answer
        // instead of being dereferenced.
        EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen)
            << "active " << c.active.value_or(0) << ", pid " << c.pid.value_or(0);
    }
    EXPECT_FALSE(ActiveWindowCapture::chooseWindow({}, std::nullopt, std::nullopt));
    EXPECT_FALSE(ActiveWindowCapture::chooseWindow({}, 1, 20));
}

TEST(ActiveWindowCaptureTest, RefusesAnAreaOnAMissingResizedOrReplacedDisplay)
{
    const QSizeF size(1920, 1080);
    const auto recorded = area(QRectF(10, 10, 100, 100), size, QStringLiteral("A"));
    struct Case {
        std::optional<CapturableDisplay> display;
        std::optional<QString> refusal;
    };
    // The last two rows are accepted: a display without a uuid cannot be shown to be a different
    // one, and a changed scale does not matter while the size in points is the same.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("That display is not connected")},
        {display(QSizeF(1920, 1200), 1, QStringLiteral("A")), QStringLiteral("That display has changed size")},
        {display(size, 1, QStringLiteral("B")), QStringLiteral("That is a different display")},
        {display(size, 1, std::nullopt), std::nullopt},
        {display(size, 2, QStringLiteral("A")), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto refusal = ActiveWindowCapture::repeatAreaRefusal(recorded, c.display);
        EXPECT_EQ(refusal ? std::optional(refusal->title) : std::nullopt, c.refusal);
    }
    // The reverse of the missing uuid: an area recorded without one is accepted on a display that
    // has one.
    EXPECT_FALSE(ActiveWindowCapture::repeatAreaRefusal(area(QRectF(10, 10, 100, 100), size, std::nullopt),
                                                        display(size, 1, QStringLiteral("B"))));
}

TEST(ActiveWindowCaptureTest, CropsFromTheFloorOfTheOriginToTheCeilOfTheFarEdge)
{
    const auto d = display(QSizeF(1440, 900), 2, std::nullopt);
    // At scale 2 the left edge 10.3 becomes 20.6 and floors to 20, while the right edge 110.4
    // becomes 220.8 and ceils to 221. Vertically 40.4 gives 40 and 140.4 gives 141. The two-point
    // QRect constructor takes its last pixel inclusively, hence 220 and 140.
    EXPECT_EQ(ActiveWindowCapture::repeatCropRect(area(QRectF(10.3, 20.2, 100.1, 50.0), d.frame.size(), std::nullopt), d,
                                                  QSize(2880, 1800)),
              std::optional(QRect(QPoint(20, 40), QPoint(220, 140)))); // right 221, bottom 141: 201 x 101
    // 1400 plus 100 is 1500 on a display 1440 wide: the area is refused, not clipped to the part
    // that fits.
    EXPECT_FALSE(ActiveWindowCapture::repeatCropRect(area(QRectF(1400, 10, 100, 10), d.frame.size(), std::nullopt), d,
                                                     QSize(2880, 1800)))
        << "past the right edge";
    EXPECT_FALSE(ActiveWindowCapture::repeatCropRect(area(QRectF(10, 10, 0, 10), d.frame.size(), std::nullopt), d,
                                                     QSize(2880, 1800)));
    // NaN makes ordinary comparisons false, so a range check written the wrong way round would let
    // it through to the integer conversion.
    EXPECT_FALSE(ActiveWindowCapture::repeatCropRect(area(QRectF(10, 10, qQNaN(), 10), d.frame.size(), std::nullopt), d,
                                                     QSize(2880, 1800)));
}

TEST(SingleFrameDeliveryTest, CutsTheSmallestCoveringPixelsFromTheDisplayHoldingTheSelection)
{
    QImage frozen(2880, 1800, QImage::Format_ARGB32_Premultiplied);
    frozen.fill(Qt::green);
    auto right = display(QSizeF(1440, 900), 2, std::nullopt);
    right.index = 1;
    const QMap<qint64, QImage> backdrops{{1, frozen}};

    // This rectangle is in global points: 1930.3 less the display's 1920 is 10.3, so the crop has
    // the same 201 by 101 pixels as the repeated area above.
    const auto crop = SingleFrameDelivery::cropRegion(QRectF(1930.3, 20.2, 100.1, 50), backdrops, {right});
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->first.size(), QSize(201, 101));
    EXPECT_EQ(crop->second.index, 1);

    EXPECT_FALSE(SingleFrameDelivery::cropRegion(QRectF(10, 10, 50, 50), backdrops, {right})) << "on no display";
    // Backdrops are looked up by display index. Index 2 has no entry, so a selection that lies on
    // the display still yields no crop.
    right.index = 2;
    EXPECT_FALSE(SingleFrameDelivery::cropRegion(QRectF(1930, 20, 50, 50), backdrops, {right})) << "no frozen image";
}

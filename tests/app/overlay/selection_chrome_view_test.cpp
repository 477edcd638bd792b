// What the selection chrome's readout says and where its plate goes.
#include "app/overlay/LoupeView.h"
#include "app/overlay/SelectionChromeView.h"

#include <gtest/gtest.h>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using KestruneKit::OverlaySession;

namespace {

const QRectF display(1920, 0, 1920, 1080);

TEST(SelectionChromeView, HoverReadoutOfAWindowAndOfAnElement)
{
    SelectionChromeView chrome(display);
    chrome.session = OverlaySession(OverlayMode::window, display);
    chrome.hoverWindowFrame = QRectF(1932, 30, 640, 480);
    chrome.refreshReadout();
    EXPECT_FALSE(chrome.readout()) << "no plate without the readout flag";
    EXPECT_EQ(chrome.focusRect(), QRectF(1932, 30, 640, 480));

    chrome.hoverReadout = true;
    chrome.refreshReadout();
    ASSERT_TRUE(chrome.readout());
    EXPECT_EQ(chrome.readout()->text, QStringLiteral("W 640  H 480  X 1932  Y 30  PT"));
    EXPECT_EQ(chrome.readout()->label, QStringLiteral("Selection readout"));
    EXPECT_EQ(chrome.readoutElement()->accessibleDescription(), chrome.readout()->text);
    // Local coordinates: the plate lies on this display, above or inside the window's frame.
    EXPECT_GE(chrome.readout()->plate.left(), 0);
    EXPECT_LE(chrome.readout()->plate.right(), 1920);

    chrome.hoverIsElement = true;
    chrome.refreshReadout();
    EXPECT_TRUE(chrome.readout()->text.startsWith(QStringLiteral("ELEMENT · ")));
    EXPECT_EQ(chrome.readout()->label, QStringLiteral("Element readout"));

    chrome.hoverWindowFrame.reset();
    chrome.refreshReadout();
    EXPECT_FALSE(chrome.readout());
    EXPECT_EQ(chrome.readoutElement()->accessibleDescription(), QString());
}

TEST(SelectionChromeView, AreaModeSwitchesFromHoverToSelectionPastTheSlop)
{
    SelectionChromeView chrome(display);
    OverlaySession session(OverlayMode::area, display);
    chrome.hoverWindowFrame = QRectF(2000, 100, 300, 300);
    chrome.hoverReadout = true;
    session.mouseDown({2100, 200});
    session.mouseDragged({2101, 201});
    chrome.session = session;
    chrome.refreshReadout();
    ASSERT_TRUE(chrome.readout());
    EXPECT_EQ(chrome.readout()->text, QStringLiteral("W 300  H 300  X 2000  Y 100  PT"));

    session.mouseDragged({2150, 260});
    chrome.session = session;
    chrome.refreshReadout();
    ASSERT_TRUE(chrome.readout());
    EXPECT_EQ(chrome.readout()->text, QStringLiteral("W 50  H 60  X 2100  Y 200  PT"));
    EXPECT_EQ(chrome.focusRect(), QRectF(2100, 200, 50, 60));
}

TEST(SelectionChromeView, MeasureModeShowsTheMeasurementAndNoFocus)
{
    SelectionChromeView chrome(display);
    chrome.session = OverlaySession(OverlayMode::measure, display);
    chrome.measureAnchor = QPointF(2020, 100);
    chrome.refreshReadout();
    EXPECT_FALSE(chrome.readout()) << "no plate without a readout";
    chrome.measureCursor = QPointF(2023, 104);
    chrome.measureReadout = QStringLiteral("DX 3  DY 4  D 5.0");
    chrome.refreshReadout();
    ASSERT_TRUE(chrome.readout());
    EXPECT_EQ(chrome.readout()->label, QStringLiteral("Measure readout"));
    EXPECT_FALSE(chrome.focusRect());
}

TEST(SelectionChromeView, APlateOverTheLoupeMovesToTheFirstFreeCandidate)
{
    // y-up local space: the selection S, a plate P above it that the loupe L covers.
    const QRectF bounds(0, 0, 1000, 800);
    const QRectF S(400, 300, 200, 100);
    const QRectF P(500, 408, 100, 30);
    const QRectF L(450, 400, 200, 160);
    // Above right-aligned and below right-aligned: below is free.
    EXPECT_EQ(SelectionChromeView::seatAgainstLoupe(P, S, L, bounds), QRectF(500, 262, 100, 30));
    // A loupe covering the selection and its surroundings pushes the plate beside the loupe.
    const QRectF bigLoupe(300, 200, 400, 300);
    EXPECT_EQ(SelectionChromeView::seatAgainstLoupe(P, S, bigLoupe, bounds), QRectF(192, 408, 100, 30));
}

TEST(SelectionChromeView, ScreenModeWithoutASelectionHasNoFocusAndNoPlate)
{
    SelectionChromeView chrome(display);
    chrome.session = OverlaySession(OverlayMode::screen, display);
    chrome.cursorLocation = QPointF(10, 10);
    chrome.refreshReadout();
    EXPECT_FALSE(chrome.readout());
    EXPECT_FALSE(chrome.focusRect());
}

} // namespace

// The crop and measure chrome: dimming bands, ticks, the readout plate's placement and colours,
// and the stage handing it the crop session and the measurement.
#include "app/common/InstrumentTheme.h"
#include "app/editor/CropMeasureChromeView.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

using namespace Kestrune;
using Chrome = CropMeasureChromeView;

namespace {

// Feeds the chrome a crop, a measurement or nothing through update() and reads back the frames,
// hidden flags and colours of its layers, so the checks need no rendered pixels. Several tests
// update one chrome repeatedly, which also shows that each state replaces what the previous one
// left. The text splitting is checked through a static call without a widget. The last test builds
// a whole stage and lets tool changes drive the chrome, with no direct update.
int shownBands(const Chrome& chrome)
{
    int shown = 0;
    for (const auto& band : chrome.dimLayers()) {
        shown += band.hidden ? 0 : 1;
    }
    return shown;
}

} // namespace

TEST(CropMeasureChromeTest, BandsDimOnlyWhatLiesOutsideTheCrop)
{
    Chrome chrome;
    chrome.resize(800, 600);
    const QRectF image(100, 100, 400, 300);

    chrome.update(Chrome::Crop{image, image, QStringLiteral("W 400 H 300")});
    EXPECT_EQ(shownBands(chrome), 0);

    // The image ends at x 500 and y 400, so this crop misses it entirely. The first band alone
    // then covers the whole image, because a second one over it would darken it twice.
    chrome.update(Chrome::Crop{QRectF(600, 500, 50, 50), image, QStringLiteral("x")});
    EXPECT_EQ(chrome.dimLayers()[0].frame, image);
    EXPECT_FALSE(chrome.dimLayers()[0].hidden);
    EXPECT_EQ(shownBands(chrome), 1);

    // The crop spans x 100 to 300 and y 150 to 250. The bands above and below it take the image's
    // full width, with heights 150 - 100 = 50 and 400 - 250 = 150. The side bands take only the
    // crop's height, so no corner is dimmed twice.
    chrome.update(Chrome::Crop{QRectF(100, 150, 200, 100), image, QStringLiteral("x")});
    EXPECT_TRUE(chrome.dimLayers()[2].hidden) << "touching the left edge leaves no left band";
    EXPECT_EQ(chrome.dimLayers()[0].frame, QRectF(100, 100, 400, 50));
    EXPECT_EQ(chrome.dimLayers()[1].frame, QRectF(100, 250, 400, 150));
    EXPECT_EQ(chrome.dimLayers()[3].frame, QRectF(300, 150, 200, 100));
    EXPECT_EQ(chrome.dimLayers()[0].color, InstrumentTheme::scrim55);
    EXPECT_FALSE(chrome.edgeLayer().hidden);
    for (const auto& tick : chrome.tickLayers()) {
        EXPECT_FALSE(tick.hidden);
    }

    // The setting is static and would leak into later tests, so it goes back right after the
    // update. The bands keep the colour they got during that update, which is why the darker scrim
    // is still there to check.
    InstrumentTheme::setReduceTransparency(true);
    chrome.update(Chrome::Crop{QRectF(100, 150, 200, 100), image, QStringLiteral("x")});
    InstrumentTheme::setReduceTransparency(false);
    EXPECT_EQ(chrome.dimLayers()[0].color, InstrumentTheme::scrim80);

    chrome.update(std::nullopt);
    EXPECT_EQ(shownBands(chrome), 0);
    EXPECT_TRUE(chrome.edgeLayer().hidden);
    EXPECT_TRUE(chrome.plateLayer().hidden);
}

TEST(CropMeasureChromeTest, ThePlateSitsAboveElseBelowElseInsideAndStaysInBounds)
{
    Chrome chrome;
    chrome.resize(800, 600);
    const QRectF image(0, 0, 800, 600);
    const QString text = QStringLiteral("W 200 H 100 X 10 Y 20 PX");
    const auto plateFor = [&](const QRectF& crop) {
        chrome.update(Chrome::Crop{crop, image, text});
        return chrome.plateLayer().frame;
    };
    const QRectF above = plateFor(QRectF(300, 300, 200, 100));
    EXPECT_LE(above.bottom(), 300 - 8 + 0.5);
    // Only 5 pixels lie above this crop, too few for the plate and its 8-pixel gap, so it moves
    // under the crop's bottom edge at 5 + 100 = 105.
    const QRectF below = plateFor(QRectF(300, 5, 200, 100));
    EXPECT_GE(below.top(), 105 + 8 - 0.5);
    // A crop filling the widget leaves no room above or below, so the plate goes inside, 8 pixels
    // under the top edge.
    const QRectF inside = plateFor(image);
    EXPECT_TRUE(image.contains(inside));
    EXPECT_NEAR(inside.top(), 8, 0.5);
    for (const QRectF& plate : {above, below, inside}) {
        EXPECT_TRUE(QRectF(chrome.rect()).contains(plate));
        EXPECT_EQ(plate.width(), std::ceil(Chrome::readoutText(text).size().width() + 16));
    }
}

TEST(CropMeasureChromeTest, NumbersWithSignAndPointAreOpticAndLettersAreNot)
{
    const Chrome::StyledText styled = Chrome::readoutText(QStringLiteral("-12.5 X 3"));
    // The sign and the point belong to the number, and the spaces go with the letter between them,
    // which gives three runs.
    ASSERT_EQ(styled.runs.size(), 3);
    EXPECT_EQ(styled.runs[0].text, QStringLiteral("-12.5"));
    EXPECT_EQ(styled.runs[0].color, InstrumentTheme::optic);
    EXPECT_EQ(styled.runs[1].text, QStringLiteral(" X "));
    EXPECT_EQ(styled.runs[1].color, InstrumentTheme::plateText);
    EXPECT_EQ(styled.runs[2].text, QStringLiteral("3"));
    EXPECT_EQ(styled.runs[2].color, InstrumentTheme::optic);
    EXPECT_EQ(styled.plain(), QStringLiteral("-12.5 X 3"));
}

TEST(CropMeasureChromeTest, AnAnchorAloneDrawsTheCrossAndPlatesBesideIt)
{
    Chrome chrome;
    chrome.resize(800, 600);
    chrome.update(Chrome::Measure{QPointF(400, 300), std::nullopt, QStringLiteral("0 PX")});
    EXPECT_FALSE(chrome.measureHidden());
    EXPECT_EQ(chrome.measurePath().boundingRect(), QRectF(395, 295, 10, 10));
    EXPECT_FALSE(chrome.plateLayer().hidden);
    EXPECT_LE(chrome.plateLayer().frame.bottom(), 300 - 8 + 0.5);
    EXPECT_EQ(shownBands(chrome), 0);

    // The cross reaches 5 pixels around the anchor, so the path starts at 395. It ends at 500 and
    // not 505, because the second point gets a line but no cross of its own.
    chrome.update(Chrome::Measure{QPointF(400, 300), QPointF(500, 400), std::nullopt});
    EXPECT_EQ(chrome.measurePath().boundingRect(), QRectF(395, 295, 105, 105));
    EXPECT_TRUE(chrome.plateLayer().hidden);
}

TEST(CropMeasureChromeTest, TheStageShowsTheCropSessionAndClicksReachTheCanvas)
{
    StageView stage(QImage(600, 400, QImage::Format_RGBA8888_Premultiplied), 1);
    stage.resize(900, 700);
    stage.show();
    stage.canvas()->setDocument(KestruneKit::EditorDocument(QSizeF(600, 400)));
    stage.scrollArea();
    Chrome& chrome = *stage.instrumentChrome();
    EXPECT_TRUE(chrome.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(chrome.edgeLayer().hidden);

    stage.interaction()->setActiveTool(EditorTool::crop);
    ASSERT_TRUE(stage.interaction()->cropSession().has_value());
    EXPECT_FALSE(chrome.edgeLayer().hidden);
    // A crop equal to the capture: all bands empty, and the edge is the capture on the stage.
    EXPECT_EQ(shownBands(chrome), 0);
    const QRectF capture = stage.stageRect(stage.canvas()->captureRect());
    EXPECT_NEAR(chrome.edgeLayer().frame.left(), capture.left(), 0.5);
    // Both edges may be off by half a pixel, so the width is allowed twice the tolerance of the
    // left edge.
    EXPECT_NEAR(chrome.edgeLayer().frame.width(), capture.width(), 1);
    EXPECT_TRUE(chrome.plateText().plain().contains(QStringLiteral("600")));

    // The chrome over the capture passes a click to the canvas.
    EXPECT_EQ(stage.childAt(capture.center().toPoint()), stage.canvas());

    stage.interaction()->setActiveTool(EditorTool::box);
    EXPECT_TRUE(chrome.edgeLayer().hidden);
}

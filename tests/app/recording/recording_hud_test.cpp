/*
 * Checks the plate that shows a recording's state and the panel that carries it. The first tests
 * call static functions for position and height. The plate tests set public fields such as state,
 * readout or dimmed and then call refresh(), after which texts, colours and accessible labels are
 * read. The panel tests drive the same plate through show(), showConversion(), showSaved() and
 * dismiss(), and count the callbacks that come back. Events are sent synchronously, so a counter
 * can be checked on the very next line.
 */
#include "app/recording/RecordingHUDPanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cmath>
#include <limits>

using Kestrune::RecordingAudioSources;
using Kestrune::RecordingHUDPanel;
using Kestrune::RecordingPlateView;

namespace {

// Both flags are combined into one set; an empty {} in its place stands for a recording without
// sound sources.
RecordingAudioSources both()
{
    return {RecordingAudioSources::microphone | RecordingAudioSources::computerAudio};
}

// Two screens side by side, each with a 30-point bar at its top.
QList<RecordingHUDPanel::Screen> twoScreens()
{
    // The first rectangle is the whole screen and the second the part a panel may use. Both share
    // one coordinate space, so the second screen spans x from 1920 to 3840.
    return {{QRectF(0, 0, 1920, 1080), QRectF(0, 30, 1920, 1050)},
            {QRectF(1920, 0, 1920, 1080), QRectF(1920, 30, 1920, 1050)}};
}

struct PlacementCase {
    const char* name;
    QRectF frame;
    QSizeF panel;
    QList<RecordingHUDPanel::Screen> screens;
    // Index into screens; -1 goes with an empty list.
    int primary;
    // The panel's top left corner, or nullopt when the panel must be left where it is.
    std::optional<QPoint> expected;
};

TEST(RecordingHUDPlacement, FollowsTheFilmedAreaOnItsScreen)
{
    const QSizeF panel(240, 78);
    // Under the area, x is the area's centre minus half the panel, clamped to the usable area, and
    // y is the bottom edge plus 12. The first row gives 250 - 120 = 130 and 300 + 12 = 312. The
    // room check is inclusive: a bottom edge at 990 puts the panel at 1002, and 1002 + 78 is
    // exactly 1080. For the panel that is too wide the right edge wins the clamp, 200 - 300 =
    // -100. In the rounding row x is 130.5 and becomes 131, while y is 312.25 and becomes 312.
    const PlacementCase cases[] = {
        {"centred 12 points under the area", QRectF(100, 100, 300, 200), panel, twoScreens(), 0, QPoint(130, 312)},
        {"kept inside the usable area's left edge", QRectF(0, 100, 100, 100), panel, twoScreens(), 0, QPoint(0, 212)},
        {"on the second screen, kept inside its right edge", QRectF(3800, 100, 40, 40), panel, twoScreens(), 0,
         QPoint(3600, 152)},
        {"an area partly off every screen still finds the screen it meets", QRectF(-50, 500, 100, 100), panel,
         twoScreens(), 0, QPoint(0, 612)},
        {"no room under the area: the usable area's top right corner, 16 in", QRectF(100, 1000, 300, 20), panel,
         twoScreens(), 0, QPoint(1920 - 16 - 240, 46)},
        {"exactly enough room under the area", QRectF(100, 100, 300, 1080 - 12 - 78 - 100), panel, twoScreens(), 0,
         QPoint(130, 1080 - 78)},
        {"an area on no screen goes to the primary screen", QRectF(5000, 5000, 10, 10), panel, twoScreens(), 1,
         QPoint(3840 - 16 - 240, 46)},
        {"a panel wider than the usable area is aligned to its right edge", QRectF(100, 100, 50, 50),
         QSizeF(300, 40), {{QRectF(0, 0, 200, 400), QRectF(0, 0, 200, 400)}}, 0, QPoint(-100, 162)},
        {"halves round away from zero", QRectF(100.5, 100.25, 300, 200), panel, twoScreens(), 0, QPoint(131, 312)},
        {"without screens the panel stays", QRectF(0, 0, 10, 10), panel, {}, -1, std::nullopt},
    };
    for (const PlacementCase& c : cases) {
        EXPECT_EQ(RecordingHUDPanel::placement(c.frame, c.panel, c.screens, c.primary), c.expected) << c.name;
    }
}

TEST(RecordingPlateHeight, SourcesAddOneTitleLineAndAGap)
{
    const int without = RecordingPlateView::heightFor(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING"), false);
    const int with = RecordingPlateView::heightFor(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING"), true);
    using Kestrune::InstrumentTheme::monoLabel;
    // Measured through the theme's own label helper rather than written as fixed numbers, so the
    // expected sums follow the font in use.
    const qreal title = monoLabel(QStringLiteral("RECORDING · 00:00"), Qt::white).size().height();
    const qreal hint = monoLabel(QStringLiteral("CLICK TO STOP"), Qt::white).size().height();
    EXPECT_GE(title, 13);
    // The sum is rounded up once, at the end. With two lines of 13.2 that is 58.4 and so 59,
    // whereas rounding each line first would give 14 + 14 + 32 = 60.
    EXPECT_EQ(without, int(std::ceil(title + 24 + 8 + hint)));
    EXPECT_EQ(with, int(std::ceil(title + 24 + 8 + hint + title + 8)));

    const RecordingPlateView plate(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING"), both());
    EXPECT_EQ(plate.width(), 240);
    EXPECT_EQ(plate.height(), with);
    const RecordingPlateView gif(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING GIF"), {});
    EXPECT_EQ(gif.height(), RecordingPlateView::heightFor(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING GIF"), false));
}

struct PlateCase {
    const char* name;
    RecordingPlateView::State state;
    QString top;
    QString hint;
    QString middle;
    // Also decides the hint's colour and whether the stop element is enabled.
    bool actionable;
    QString stopLabel;
    QString readoutLabel;
};

TEST(RecordingPlate, EachStateHasItsLinesLabelsAndAction)
{
    using P = RecordingPlateView;
    // Progress is cut, not rounded: 0.428 reads 42%, where rounding would give 43%. The source row
    // stays through filming, stopping and the GIF states, but a receipt replaces it with its note
    // or with nothing. A receipt's hint is the trim offer or the detail, and is empty when it has
    // neither.
    const PlateCase cases[] = {
        {"filming", P::Filming{}, "RECORDING · 00:07", "CLICK TO STOP", "MIC · AUDIO", true, "Stop recording", "Recording time"},
        {"stopping", P::Stopping{}, "RECORDING · 00:07", "STOPPING", "MIC · AUDIO", false, "Stop recording", "Recording time"},
        {"converting", P::Converting{0.428, false}, "MAKING GIF · 42%", "CLICK TO CANCEL", "MIC · AUDIO", true, "Cancel GIF",
         "GIF progress"},
        {"cancelling", P::Converting{0.5, true}, "MAKING GIF · 50%", "CANCELLING", "MIC · AUDIO", false, "Cancel GIF",
         "GIF progress"},
        {"saving", P::Saving{1.0}, "MAKING GIF · 100%", "SAVING", "MIC · AUDIO", false, "Saving recording", "GIF progress"},
        {"receipt with trim", P::Saved{"SAVED TO YOUR DESKTOP", std::nullopt, true, std::nullopt}, "SAVED TO YOUR DESKTOP",
         "CLICK TO TRIM", "", true, "Trim recording", "Recording time"},
        {"receipt with a note and no detail", P::Saved{"SAVED TO YOUR DESKTOP", std::nullopt, false, QStringLiteral("NO SOUND")},
         "SAVED TO YOUR DESKTOP", "", "NO SOUND", false, "Stop recording", "Recording time"},
        {"receipt with a detail", P::Saved{"SAVED TO YOUR MOVIES FOLDER", QStringLiteral("2 MB"), false, std::nullopt},
         "SAVED TO YOUR MOVIES FOLDER", "2 MB", "", false, "Stop recording", "Recording time"},
    };
    for (const PlateCase& c : cases) {
        RecordingPlateView plate(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING"), both());
        // Given to each plate, yet expected only in the filming and stopping rows; the other
        // states build their own top line.
        plate.readout = QStringLiteral("00:07");
        plate.state = c.state;
        plate.refresh();
        EXPECT_EQ(plate.readoutText(), c.top) << c.name;
        EXPECT_EQ(plate.hintText(), c.hint) << c.name;
        EXPECT_EQ(plate.middleText(), c.middle) << c.name;
        EXPECT_EQ(plate.isActionable(), c.actionable) << c.name;
        EXPECT_EQ(plate.hintColor(), c.actionable ? Kestrune::InstrumentTheme::signal : Kestrune::InstrumentTheme::plateTextMuted)
            << c.name;
        EXPECT_EQ(plate.stopElement()->accessibleName(), c.stopLabel) << c.name;
        EXPECT_EQ(plate.stopElement()->isEnabled(), c.actionable) << c.name;
        EXPECT_EQ(plate.readoutElement()->accessibleName(), c.readoutLabel) << c.name;
        // Only the start is compared, because the description goes on with a comma and the middle
        // row when there is one.
        EXPECT_TRUE(plate.readoutElement()->accessibleDescription().startsWith(c.top)) << c.name;
    }
}

TEST(RecordingPlate, DimmedSourcesStayInTheRowAndAPlateWithoutSourcesHasNone)
{
    RecordingPlateView plate(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING"), both());
    // Dimming must change neither the row's text nor the spoken description, so both are compared
    // with their undimmed wording.
    plate.dimmed = {RecordingAudioSources::microphone};
    plate.refresh();
    EXPECT_EQ(plate.middleText(), QStringLiteral("MIC · AUDIO"));
    EXPECT_EQ(plate.readoutElement()->accessibleDescription(), QStringLiteral("RECORDING · 00:00, MIC · AUDIO"));
    const RecordingPlateView gif(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING GIF"), {});
    EXPECT_EQ(gif.middleText(), QString());
}

TEST(RecordingPlate, AClickActsOnlyInTheBottomBandWhileThePlateOffersAnAction)
{
    RecordingPlateView plate(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING"), both());
    int stops = 0;
    plate.onStopClick = [&] {
        ++stops;
        return true;
    };
    const auto click = [&](QPointF at) {
        // A press is sent without a release, so the action has to happen on the press itself.
        QMouseEvent press(QEvent::MouseButtonPress, at, plate.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&plate, &press);
    };
    click(QPointF(120, 4));
    EXPECT_EQ(stops, 0) << "above the band";
    // The point is taken from the plate's height, which depends on measured text, so it stays 4
    // points above the bottom edge with whatever font is loaded.
    click(QPointF(120, plate.height() - 4));
    EXPECT_EQ(stops, 1);
    plate.state = RecordingPlateView::Stopping{};
    plate.refresh();
    click(QPointF(120, plate.height() - 4));
    EXPECT_EQ(stops, 1) << "the band no longer reacts while stopping";
    // The accessible press obeys the same state as the mouse and reports that nothing was done.
    EXPECT_FALSE(plate.stopElement()->performPress());
}

TEST(RecordingPlate, ATrimClickTakenDropsTheHintAndARefusedOneKeepsIt)
{
    RecordingPlateView plate(QStringLiteral("CLICK TO STOP"), QStringLiteral("RECORDING"), both());
    plate.state = RecordingPlateView::Saved{QStringLiteral("SAVED TO YOUR DESKTOP"), std::nullopt, true, std::nullopt};
    plate.refresh();
    bool accept = false;
    // Reads accept at call time, so one callback can first refuse and later take the click.
    plate.onTrimClick = [&] { return accept; };
    EXPECT_FALSE(plate.press());
    EXPECT_EQ(plate.hintText(), QStringLiteral("CLICK TO TRIM"));
    accept = true;
    // Goes through the accessible element instead of press(), which shows that both routes reach
    // the trim callback. Once it is taken, the offer is withdrawn and cannot be pressed a second
    // time.
    EXPECT_TRUE(plate.stopElement()->performPress());
    EXPECT_EQ(plate.hintText(), QString());
    EXPECT_FALSE(plate.isActionable());
}

class RecordingHUDPanelTest : public testing::Test {
protected:
    RecordingHUDPanel panel{QStringLiteral("RECORDING"), both(), QRectF(100, 100, 300, 200)};
    int stops = 0;
    int cancels = 0;

    void SetUp() override
    {
        panel.onStopRequest = [this] { ++stops; };
        panel.onCancelRequest = [this] { ++cancels; };
    }

};

TEST_F(RecordingHUDPanelTest, EscapeStopsWhileFilmingAndASecondEscapeStillAsks)
{
    panel.show();
    ASSERT_TRUE(panel.escapeMonitorInstalled());
    // The key goes to a widget unrelated to the panel, so the stop is only counted if the panel
    // watches keys across the application.
    QWidget target;
    QKeyEvent first(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&target, &first);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(std::holds_alternative<RecordingPlateView::Stopping>(panel.plate()->state));
    EXPECT_EQ(panel.plate()->hintText(), QStringLiteral("STOPPING"));
    QKeyEvent second(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&target, &second);
    EXPECT_EQ(stops, 2) << "the stop itself refuses a repeat";
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QApplication::sendEvent(&target, &other);
    EXPECT_EQ(stops, 2);
}

TEST_F(RecordingHUDPanelTest, ConversionProgressOnlyGrowsAndEscapeThenPassesOn)
{
    panel.show();
    panel.showConversion(0);
    panel.showConversion(0.5);
    // A value below the last one is ignored, so 50% stays. The 1.2 that follows is capped at 100%.
    panel.showConversion(0.4);
    EXPECT_EQ(panel.plate()->readoutText(), QStringLiteral("MAKING GIF · 50%"));
    panel.showConversion(1.2);
    EXPECT_EQ(panel.plate()->readoutText(), QStringLiteral("MAKING GIF · 100%"));
    EXPECT_FALSE(panel.requestStop()) << "Escape while the GIF is made does not cancel";
    EXPECT_EQ(stops, 0);

    // A new panel is needed because the fixture's one already stands at 100% and progress cannot
    // go back. NaN as its first value has to read as 0%.
    RecordingHUDPanel fresh(QStringLiteral("RECORDING GIF"), {}, QRectF(0, 0, 10, 10));
    fresh.showConversion(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(fresh.plate()->readoutText(), QStringLiteral("MAKING GIF · 0%"));
    fresh.onCancelRequest = [this] { ++cancels; };
    EXPECT_TRUE(fresh.requestCancel());
    // The first request has already moved the plate to cancelling, so the repeat returns false and
    // the callback is not run again.
    EXPECT_FALSE(fresh.requestCancel());
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(fresh.plate()->hintText(), QStringLiteral("CANCELLING"));
}

TEST_F(RecordingHUDPanelTest, TheReceiptDropsTheStopAndFollowsThePointer)
{
    panel.show();
    std::vector<bool> hovers;
    panel.onReceiptHoverChanged = [&](bool inside) { hovers.push_back(inside); };
    // The pointer is already inside when the receipt appears. No further enter event would come,
    // so showSaved() itself must report the hover, which is why one true is expected afterwards.
    panel.plateHoverChanged(true);
    EXPECT_TRUE(hovers.empty()) << "before the receipt only the plain flag follows";
    // The place is put in upper case for the top line. With no trim offered, press() on the plate
    // returns false.
    panel.showSaved(QStringLiteral("your Desktop"), std::nullopt, QStringLiteral("NO SOUND"), nullptr);
    EXPECT_FALSE(panel.escapeMonitorInstalled());
    EXPECT_TRUE(panel.isReceiptHovered());
    EXPECT_EQ(hovers, std::vector<bool>{true});
    EXPECT_EQ(panel.plate()->readoutText(), QStringLiteral("SAVED TO YOUR DESKTOP"));
    EXPECT_EQ(panel.plate()->middleText(), QStringLiteral("NO SOUND"));
    EXPECT_FALSE(panel.requestStop());
    EXPECT_FALSE(panel.plate()->press());
    panel.plateHoverChanged(false);
    EXPECT_FALSE(panel.isReceiptHovered());
    panel.dismiss();
    EXPECT_TRUE(panel.dismissed());
    EXPECT_FALSE(panel.isVisible());
    panel.plateHoverChanged(true);
    EXPECT_FALSE(panel.hovered()) << "a dismissed panel ignores the pointer";
    EXPECT_EQ(stops, 0);
}

} // namespace

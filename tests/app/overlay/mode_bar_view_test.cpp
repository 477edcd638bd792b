// The mode bar's layout, its presses and its audio segments.
#include "app/overlay/ModeBarView.h"
#include "app/overlay/OverlayPalette.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QMenu>

#include <cmath>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using Mic = ModeBarAudioControls::Microphone;

namespace {

ModeBarAudioControls audio()
{
    ModeBarAudioControls a;
    a.microphone = Mic::systemDefault();
    a.devices = {{QStringLiteral("usb"), QStringLiteral("USB Microphone")}, {QStringLiteral("hw"), QStringLiteral("Internal")}};
    a.systemDefaultName = QStringLiteral("Internal");
    a.computerAudio = false;
    return a;
}

TEST(ModeBarView, SegmentsFollowTheirLabelsWithOnePointDividers)
{
    ModeBarView bar(OverlayMode::window, std::nullopt);
    const QFontMetricsF title(OverlayPalette::system(13));
    const QFontMetricsF letter(OverlayPalette::mono(9));
    const double height = 20 + std::ceil(std::max(title.height(), letter.height()));
    ASSERT_EQ(bar.segmentFrames().size(), 5);
    double x = 0;
    for (int i = 0; i < 5; ++i) {
        const auto& s = ModeBarView::segments()[static_cast<size_t>(i)];
        const double label = title.horizontalAdvance(s.title) + 8 + letter.horizontalAdvance(s.letter) + 1.26;
        EXPECT_EQ(bar.segmentFrames()[i], QRectF(x, 0, std::ceil(label) + 32, height)) << i;
        x += std::ceil(label) + 32 + 1;
    }
    EXPECT_EQ(bar.width(), static_cast<int>(bar.segmentFrames().last().right()));
    ASSERT_EQ(bar.dividers().size(), 4);
    EXPECT_EQ(bar.dividers()[0], QRectF(bar.segmentFrames()[0].right(), 0, 1, height));
    // The marks sit on the active segment; the others' labels are faded.
    EXPECT_EQ(bar.activeFillFrame(), bar.segmentFrames()[1]);
    EXPECT_EQ(bar.underlineFrame(), QRectF(bar.segmentFrames()[1].x(), height - 3, bar.segmentFrames()[1].width(), 2));
    EXPECT_DOUBLE_EQ(bar.labelAlpha(1), 1.0);
    EXPECT_DOUBLE_EQ(bar.labelAlpha(0), 0.7);
    EXPECT_FALSE(bar.microphoneFrame());
}

TEST(ModeBarView, TheSegmentTableIsInModeOrderWithItsLetters)
{
    QString letters;
    for (const auto& s : ModeBarView::segments()) {
        letters += s.letter;
        EXPECT_EQ(KestruneKit::overlayModeFromLetter(s.letter), s.mode);
    }
    EXPECT_EQ(letters, QStringLiteral("AWSLM"));
}

TEST(ModeBarView, APressReportsTheSegmentItLandsOnAndADividerCountsLeft)
{
    ModeBarView bar(OverlayMode::area, std::nullopt);
    std::vector<std::pair<OverlayMode, quint64>> picks;
    bar.onSelect = [&](OverlayMode m, quint64 t) { picks.emplace_back(m, t); };
    const QRectF screen = bar.segmentFrames()[2];
    bar.pressAt(QPointF(screen.center()), 7);
    bar.pressAt(QPointF(bar.dividers()[2].x() + 0.5, 5), 8); // the divider after Screen
    bar.pressAt(QPointF(bar.segmentFrames()[0].center()), 9); // the active segment still reports
    ASSERT_EQ(picks.size(), 3u);
    EXPECT_EQ(picks[0], std::pair(OverlayMode::screen, quint64(7)));
    EXPECT_EQ(picks[1].first, OverlayMode::screen);
    EXPECT_EQ(picks[2].first, OverlayMode::area);
    // The bar does not mark a mode by itself.
    EXPECT_EQ(bar.activeMode(), OverlayMode::area);
}

TEST(ModeBarView, SetActiveModeMovesTheMarksOnlyOnAChange)
{
    ModeBarView bar(OverlayMode::area, std::nullopt);
    bar.setActiveMode(OverlayMode::area);
    EXPECT_EQ(bar.activeFillFrame(), bar.segmentFrames()[0]);
    bar.setActiveMode(OverlayMode::measure);
    EXPECT_EQ(bar.activeMode(), OverlayMode::measure);
}

TEST(ModeBarView, AudioAddsTwoSegmentsSixDividersAndKeepsItsWidths)
{
    ModeBarView bar(OverlayMode::area, audio());
    ASSERT_TRUE(bar.microphoneFrame());
    ASSERT_TRUE(bar.computerAudioFrame());
    EXPECT_EQ(bar.dividers().size(), 6);
    EXPECT_EQ(bar.microphoneFrame()->x(), bar.segmentFrames()[4].right() + 1);
    EXPECT_EQ(bar.computerAudioFrame()->x(), bar.microphoneFrame()->right() + 1);
    EXPECT_EQ(bar.width(), static_cast<int>(bar.computerAudioFrame()->right()));
    EXPECT_EQ(bar.microphoneLabelText(), QStringLiteral("Mic Internal"));

    std::vector<Mic> chosen;
    bar.onMicrophoneChange = [&](const Mic& m) { chosen.push_back(m); };
    const QRectF before = *bar.microphoneFrame();
    bar.pickMicrophone(Mic::device(QStringLiteral("usb")));
    EXPECT_EQ(bar.microphoneLabelText(), QStringLiteral("Mic USB Microphone"));
    EXPECT_EQ(*bar.microphoneFrame(), before);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], Mic::device(QStringLiteral("usb")));

    std::vector<bool> toggles;
    bar.onComputerAudioChange = [&](bool on) { toggles.push_back(on); };
    bar.pressAt(bar.computerAudioFrame()->center(), 1);
    EXPECT_EQ(toggles, std::vector<bool>{true});
    EXPECT_TRUE(bar.audio->computerAudio);
}

TEST(ModeBarView, TheMicrophoneMenuListsDefaultDevicesAndNoneWithTheChoiceTicked)
{
    ModeBarView bar(OverlayMode::area, audio());
    QMenu* menu = bar.microphoneMenu();
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    QStringList ticked;
    for (QAction* a : menu->actions()) {
        titles.append(a->text());
        if (a->isChecked()) {
            ticked.append(a->text());
        }
    }
    EXPECT_EQ(titles, (QStringList{"Default (Internal)", "USB Microphone", "Internal", "None"}));
    EXPECT_EQ(ticked, QStringList{"Default (Internal)"});

    // A chosen input that has gone: the default's name shows and nothing is ticked.
    bar.audio->microphone = Mic::device(QStringLiteral("gone"));
    bar.audio->systemDefaultName.reset();
    bar.refreshAudio();
    EXPECT_EQ(bar.microphoneLabelText(), QStringLiteral("Mic None"));
    menu = bar.microphoneMenu();
    for (QAction* a : menu->actions()) {
        EXPECT_FALSE(a->isChecked()) << a->text().toStdString();
        EXPECT_FALSE(a->text().startsWith(QStringLiteral("Default (")));
    }
}

TEST(ModeBarAudioControls, MicrophoneNames)
{
    struct Case {
        Mic microphone;
        std::optional<QString> defaultName;
        QString expected;
    };
    const QList<ModeBarAudioControls::Device> devices = {{QStringLiteral("a"), QStringLiteral("Alpha")}};
    const Case cases[] = {
        {Mic::noMicrophone(), QStringLiteral("Sys"), QStringLiteral("None")},
        {Mic::systemDefault(), QStringLiteral("Sys"), QStringLiteral("Sys")},
        {Mic::systemDefault(), std::nullopt, QStringLiteral("None")},
        {Mic::device(QStringLiteral("a")), QStringLiteral("Sys"), QStringLiteral("Alpha")},
        {Mic::device(QStringLiteral("b")), QStringLiteral("Sys"), QStringLiteral("Sys")},
        {Mic::device(QStringLiteral("b")), std::nullopt, QStringLiteral("None")},
    };
    for (const Case& c : cases) {
        ModeBarAudioControls controls{c.microphone, devices, c.defaultName, false};
        EXPECT_EQ(controls.microphoneName(), c.expected);
    }
}

} // namespace

// The mode bar's layout, its presses and its audio segments.
#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/ModeBarView.h"
#include "app/overlay/OverlayPalette.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontMetricsF>
#include <QMenu>

#include <chrono>
#include <cmath>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using Mic = ModeBarAudioControls::Microphone;

namespace {

// Builds ModeBarView widgets on their own and compares their frames, labels and callbacks with
// values worked out from the fonts and the segment table. Presses go in either through pressAt()
// and pickMicrophone() or through Qt's accessible interfaces, and both routes have to end in the
// same callbacks. A bar given std::nullopt has the five mode segments alone; one given these
// controls gains the two audio segments. Tests that write to bar.audio directly call
// refreshAudio() before they read labels, frames or the menu again.
ModeBarAudioControls audio()
{
    ModeBarAudioControls a;
    a.microphone = Mic::systemDefault();
    a.devices = {{QStringLiteral("usb"), QStringLiteral("USB Microphone")}, {QStringLiteral("hw"), QStringLiteral("Internal")}};
    // The default carries the same name as the second device, so the menu test can tell a tick on
    // the default entry from one on the device entry.
    a.systemDefaultName = QStringLiteral("Internal");
    a.computerAudio = false;
    return a;
}

// Lays the bar out a second time by hand, from left to right, so a change to the padding, the
// fonts or the divider width shows up as the index of the first segment that moved.
TEST(ModeBarView, SegmentsFollowTheirLabelsWithOnePointDividers)
{
    ModeBarView bar(OverlayMode::window, std::nullopt);
    const QFontMetricsF title(OverlayPalette::system(13));
    const QFontMetricsF letter(OverlayPalette::mono(9));
    // The taller of the two fonts sets the height, rounded up to a whole point: heights of 15.3
    // and 11 would give 20 + 16 = 36.
    const double height = 20 + std::ceil(std::max(title.height(), letter.height()));
    ASSERT_EQ(bar.segmentFrames().size(), 5);
    double x = 0;
    for (int i = 0; i < 5; ++i) {
        const auto& s = ModeBarView::segments()[static_cast<size_t>(i)];
        // The label is the title, a gap of 8, the letter and 1.26 more. Its sum is rounded up
        // before 32 is added, which keeps each frame on a whole x: a first label of 70.3 gives a
        // width of 71 + 32 = 103, and the next segment starts at 104.
        const double label = title.horizontalAdvance(s.title) + 8 + letter.horizontalAdvance(s.letter) + 1.26;
        EXPECT_EQ(bar.segmentFrames()[i], QRectF(x, 0, std::ceil(label) + 32, height)) << i;
        x += std::ceil(label) + 32 + 1;
    }
    // After the loop x already stands one divider beyond the last segment, so the width is
    // compared with the last frame's right edge instead. The bar ends with a segment, not with a
    // divider.
    EXPECT_EQ(bar.width(), static_cast<int>(bar.segmentFrames().last().right()));
    ASSERT_EQ(bar.dividers().size(), 4);
    EXPECT_EQ(bar.dividers()[0], QRectF(bar.segmentFrames()[0].right(), 0, 1, height));
    // The marks sit on the active segment; the others' labels are faded.
    EXPECT_EQ(bar.activeFillFrame(), bar.segmentFrames()[1]);
    // The underline is 2 high and starts 3 above the bottom, which leaves one point free beneath
    // it: in a bar 36 high it covers 33 to 35.
    EXPECT_EQ(bar.underlineFrame(), QRectF(bar.segmentFrames()[1].x(), height - 3, bar.segmentFrames()[1].width(), 2));
    EXPECT_DOUBLE_EQ(bar.labelAlpha(1), 1.0);
    EXPECT_DOUBLE_EQ(bar.labelAlpha(0), 0.7);
    // Without audio controls the optional frame is empty, so callers have to test it before they
    // dereference it.
    EXPECT_FALSE(bar.microphoneFrame());
}

TEST(ModeBarView, TheSegmentTableIsInModeOrderWithItsLetters)
{
    QString letters;
    for (const auto& s : ModeBarView::segments()) {
        letters += s.letter;
        // The letter goes through KestruneKit's own lookup, so the table shown in the bar and the
        // letters the keyboard understands cannot drift apart unnoticed.
        EXPECT_EQ(KestruneKit::overlayModeFromLetter(s.letter), s.mode);
    }
    EXPECT_EQ(letters, QStringLiteral("AWSLM"));
}

// The three presses cover the middle of a segment, a divider, and the segment that is already
// active. Half a point into a divider lies outside each segment's own frame, so a plain hit test
// on the frames would find nothing there. The second argument is a timestamp that has to come back
// unchanged, as the 7 does.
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

// The first call names the mode the bar already has and must leave the fill on segment 0; the
// second names another and must be taken up.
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
    // Five mode segments and two audio segments make seven, and a divider between neighbours gives
    // 7 - 1 = 6.
    EXPECT_EQ(bar.dividers().size(), 6);
    EXPECT_EQ(bar.microphoneFrame()->x(), bar.segmentFrames()[4].right() + 1);
    EXPECT_EQ(bar.computerAudioFrame()->x(), bar.microphoneFrame()->right() + 1);
    EXPECT_EQ(bar.width(), static_cast<int>(bar.computerAudioFrame()->right()));
    EXPECT_EQ(bar.microphoneLabelText(), QStringLiteral("Mic Internal"));

    std::vector<Mic> chosen;
    bar.onMicrophoneChange = [&](const Mic& m) { chosen.push_back(m); };
    // Copied by value, because the frame is read again after the pick. The longer name has to fit
    // the width set aside from the start, so that choosing an input never shifts what stands to
    // its right.
    const QRectF before = *bar.microphoneFrame();
    bar.pickMicrophone(Mic::device(QStringLiteral("usb")));
    EXPECT_EQ(bar.microphoneLabelText(), QStringLiteral("Mic USB Microphone"));
    EXPECT_EQ(*bar.microphoneFrame(), before);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], Mic::device(QStringLiteral("usb")));

    std::vector<bool> toggles;
    bar.onComputerAudioChange = [&](bool on) { toggles.push_back(on); };
    // A press flips the stored setting and reports the new value, not the old one: the controls
    // start with false, so the callback gets true.
    bar.pressAt(bar.computerAudioFrame()->center(), 1);
    EXPECT_EQ(toggles, std::vector<bool>{true});
    EXPECT_TRUE(bar.audio->computerAudio);
}

// A bar made before the sound server listed its inputs is told of them later: its microphone
// segment grows to the widest of them, the computer-audio segment, the dividers and the bar follow.
TEST(ModeBarView, InputsListedAfterTheBarWasMadeWidenItsMicrophoneSegment)
{
    // These controls hold no devices and no default name, which gives the microphone segment its
    // narrow starting width.
    ModeBarAudioControls unknown;
    unknown.microphone = Mic::noMicrophone();
    ModeBarView bar(OverlayMode::area, unknown);
    ASSERT_TRUE(bar.microphoneFrame());
    const QRectF narrow = *bar.microphoneFrame();
    const int narrowWidth = bar.width();

    // The device list and the choice are both in place before refreshAudio() runs, so one refresh
    // lays the bar out for the two of them.
    bar.audio = audio();
    bar.audio->microphone = Mic::device(QStringLiteral("usb"));
    bar.refreshAudio();
    ASSERT_TRUE(bar.microphoneFrame() && bar.computerAudioFrame());
    const QFontMetricsF title(OverlayPalette::system(13));
    EXPECT_EQ(bar.microphoneFrame()->x(), narrow.x());
    // Only a lower bound is checked: the segment holds more than the bare text, so it has to be
    // wider than the longest name it may show.
    EXPECT_GT(bar.microphoneFrame()->width(), title.horizontalAdvance(QStringLiteral("Mic USB Microphone")));
    EXPECT_EQ(bar.computerAudioFrame()->x(), bar.microphoneFrame()->right() + 1);
    EXPECT_EQ(bar.width(), static_cast<int>(std::ceil(bar.computerAudioFrame()->right())));
    // The whole growth of the bar has to come from the microphone segment. If that grows from 120
    // to 200, the bar gains exactly 80 and the computer-audio segment keeps its width.
    EXPECT_EQ(bar.width() - narrowWidth, static_cast<int>(bar.microphoneFrame()->width() - narrow.width()));
    ASSERT_EQ(bar.dividers().size(), 6);
    // The sixth divider stands between the two audio segments, so it has to move along with the
    // microphone segment's right edge.
    EXPECT_EQ(bar.dividers()[5].x(), bar.microphoneFrame()->right());
    EXPECT_EQ(bar.microphoneLabelText(), QStringLiteral("Mic USB Microphone"));
}

// The menu's order is fixed: the default, the devices as listed, then None. The tick follows the
// stored choice rather than the input it resolves to, so with the default chosen the device entry
// "Internal" stays unticked although it has the same name.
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
    // With the default's name gone as well, both fallbacks are used up: the device "gone" is not
    // in the list, there is no default to name, and the label ends at None.
    bar.audio->systemDefaultName.reset();
    bar.refreshAudio();
    EXPECT_EQ(bar.microphoneLabelText(), QStringLiteral("Mic None"));
    // Asked for again after the refresh, so that the entries looked at belong to the changed
    // controls and not to the first menu.
    menu = bar.microphoneMenu();
    for (QAction* a : menu->actions()) {
        EXPECT_FALSE(a->isChecked()) << a->text().toStdString();
        EXPECT_FALSE(a->text().startsWith(QStringLiteral("Default (")));
    }
}

// Qt's accessibility cache owns the returned interface, so callers must not delete it. The check
// is an EXPECT because a fatal ASSERT can only be used in a function that returns void.
QAccessibleInterface* accessibleBar(ModeBarView& bar)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&bar);
    EXPECT_NE(iface, nullptr);
    return iface;
}

TEST(ModeBarViewAccessibility, TheBarIsARadioGroupOfTheFiveSegmentsInTableOrder)
{
    ModeBarView bar(OverlayMode::window, std::nullopt);
    // Moved away from the origin so that screen and bar coordinates differ; at (0, 0) a missing
    // translation in rect() would go unnoticed.
    bar.move(200, 300);
    QAccessibleInterface* group = accessibleBar(bar);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), "Capture mode");
    ASSERT_EQ(group->childCount(), 5);
    const QPointF origin = bar.mapToGlobal(QPoint(0, 0));
    for (int i = 0; i < 5; ++i) {
        const auto& row = ModeBarView::segments()[static_cast<size_t>(i)];
        QAccessibleInterface* segment = group->child(i);
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment->role(), QAccessible::RadioButton);
        EXPECT_EQ(segment->text(QAccessible::Name), row.title);
        EXPECT_EQ(segment->text(QAccessible::Help), QStringLiteral("Press ") + row.letter);
        EXPECT_EQ(segment->text(QAccessible::Value), i == 1 ? "1" : "0") << i;
        EXPECT_EQ(segment->state().checked, i == 1) << i;
        // Accessible rectangles are whole pixels on screen. toAlignedRect() takes the smallest
        // whole rectangle that contains the translated frame, so no part of a segment is cut off.
        EXPECT_EQ(segment->rect(), bar.segmentFrames()[i].translated(origin).toAlignedRect()) << i;
        EXPECT_EQ(segment->parent(), group);
        EXPECT_EQ(group->indexOfChild(segment), i);
        // childAt() takes screen coordinates. Comparing pointers also shows that a segment's
        // interface is kept and handed out again, not made anew for each query.
        EXPECT_EQ(group->childAt(segment->rect().center().x(), segment->rect().center().y()), segment);
    }
    EXPECT_EQ(group->child(0)->text(QAccessible::Help), "Press A");
}

TEST(ModeBarViewAccessibility, AModeChangeMovesTheValuesAndNotifiesEachSegment)
{
    ModeBarView bar(OverlayMode::area, std::nullopt);
    QAccessibleInterface* group = accessibleBar(bar);
    ASSERT_EQ(group->childCount(), 5);
    std::vector<QAccessible::Id> ids;
    for (int i = 0; i < 5; ++i) {
        // The ids are taken before the change because the events name their element by id; they
        // are the key for matching each event to its segment.
        ids.push_back(QAccessible::uniqueId(group->child(i)));
    }
    std::vector<std::pair<QAccessible::Event, QAccessible::Id>> postedChanges;
    // The poster receives the events in place of the platform. It refers to local variables, so it
    // has to be taken out again before the test returns; for that reason nothing between here and
    // the reset may leave the test early, as a failing ASSERT would.
    AccessibilityNotifications::setPoster([&](QAccessibleEvent* event) {
        postedChanges.emplace_back(event->type(), event->uniqueId());
        if (event->type() == QAccessible::StateChanged) {
            EXPECT_TRUE(static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().checked);
        }
    });
    bar.setActiveMode(OverlayMode::measure);
    bar.setActiveMode(OverlayMode::measure); // already active: nothing more is posted
    AccessibilityNotifications::setPoster(nullptr);

    std::vector<QAccessible::Id> valueChanged;
    std::vector<QAccessible::Id> stateChanged;
    // Whatever is not a ValueChanged event lands in the second list, so an event of an unexpected
    // type also makes a comparison below fail.
    for (const auto& [type, id] : postedChanges) {
        (type == QAccessible::ValueChanged ? valueChanged : stateChanged).push_back(id);
    }
    // All five segments post a value change, in table order, even the three whose value stays at
    // 0.
    EXPECT_EQ(valueChanged, ids);
    // The checked state flips on the segment left and the segment taken.
    EXPECT_EQ(stateChanged, (std::vector<QAccessible::Id>{ids[0], ids[4]}));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(group->child(i)->text(QAccessible::Value), i == 4 ? "1" : "0") << i;
    }
}

TEST(ModeBarViewAccessibility, PressingASegmentReportsItsModeWithTheUptime)
{
    ModeBarView bar(OverlayMode::area, std::nullopt);
    std::vector<std::pair<OverlayMode, quint64>> picks;
    bar.onSelect = [&](OverlayMode m, quint64 t) { picks.emplace_back(m, t); };
    QAccessibleInterface* group = accessibleBar(bar);
    // Nanoseconds of the steady clock. The timestamps can only be bracketed by before and after if
    // the element stamps a press with the same clock in the same unit.
    const auto now = [] {
        return static_cast<quint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    };
    const quint64 before = now();
    for (int i = 0; i < 5; ++i) {
        QAccessibleActionInterface* action = group->child(i)->actionInterface();
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->actionNames(), QStringList{QAccessibleActionInterface::toggleAction()});
        action->doAction(QAccessibleActionInterface::toggleAction());
    }
    // The press action is accepted although actionNames() offers only the toggle. With the five
    // toggles that makes six picks, and the increase action adds none.
    group->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    group->child(0)->actionInterface()->doAction(QAccessibleActionInterface::increaseAction()); // not its action
    const quint64 after = now();
    ASSERT_EQ(picks.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        // i % 5 brings the sixth pick, at i = 5, back to segment 0, which is the one pressed a
        // second time.
        EXPECT_EQ(picks[static_cast<size_t>(i)].first, ModeBarView::segments()[static_cast<size_t>(i % 5)].mode);
        EXPECT_GE(picks[static_cast<size_t>(i)].second, before);
        EXPECT_LE(picks[static_cast<size_t>(i)].second, after);
    }
    // The bar does not mark the pressed mode by itself.
    EXPECT_EQ(group->child(0)->text(QAccessible::Value), "1");

    bar.onSelect = nullptr;
    // The callback may be empty, in which case a press has to be dropped without calling through
    // it.
    group->child(2)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(picks.size(), 6u);
}

// Children 0 to 4 stay the mode segments, so the microphone is child 5 and computer audio child 6.
// Their interfaces are fetched once and read again after each change, which means they have to
// report the bar's present state and not a copy from when they were made.
TEST(ModeBarViewAccessibility, TheAudioElementsFollowTheSegmentsAndActLikeAClick)
{
    ModeBarView bar(OverlayMode::area, audio());
    bar.move(40, 500);
    std::vector<bool> toggles;
    bar.onComputerAudioChange = [&](bool on) { toggles.push_back(on); };
    QAccessibleInterface* group = accessibleBar(bar);
    ASSERT_EQ(group->childCount(), 7);
    const QPointF origin = bar.mapToGlobal(QPoint(0, 0));

    QAccessibleInterface* microphone = group->child(5);
    EXPECT_EQ(microphone->role(), QAccessible::ButtonMenu);
    EXPECT_EQ(microphone->text(QAccessible::Name), "Microphone");
    EXPECT_EQ(microphone->text(QAccessible::Value), "Internal");
    EXPECT_EQ(microphone->rect(), bar.microphoneFrame()->translated(origin).toAlignedRect());
    bar.pickMicrophone(Mic::device(QStringLiteral("usb")));
    EXPECT_EQ(microphone->text(QAccessible::Value), "USB Microphone");
    microphone->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    // The menu is looked up as a child of the bar, since showing it through the accessible action
    // hands back no pointer.
    auto* menu = bar.findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    // The menu opens with its corner on the segment's top left, in screen coordinates.
    EXPECT_EQ(menu->pos(), bar.mapToGlobal(bar.microphoneFrame()->topLeft().toPoint()));
    menu->close();

    QAccessibleInterface* computerAudio = group->child(6);
    EXPECT_EQ(computerAudio->role(), QAccessible::CheckBox);
    EXPECT_EQ(computerAudio->text(QAccessible::Name), "Computer audio");
    EXPECT_EQ(computerAudio->text(QAccessible::Value), "0");
    EXPECT_EQ(computerAudio->rect(), bar.computerAudioFrame()->translated(origin).toAlignedRect());
    computerAudio->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(toggles, std::vector<bool>{true});
    EXPECT_TRUE(bar.audio->computerAudio);
    EXPECT_EQ(computerAudio->text(QAccessible::Value), "1");
    EXPECT_TRUE(computerAudio->state().checked);
    // Press and toggle do the same thing here, so this second action switches the setting back and
    // the callback sees true and then false.
    computerAudio->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(toggles, (std::vector<bool>{true, false}));
    EXPECT_EQ(computerAudio->text(QAccessible::Value), "0");
}

// Assistive technology may still hold an element's id after the overlay has closed. The test keeps
// ids rather than pointers, because the interfaces go with the bar and a kept pointer would
// dangle, while a lookup by id can answer null.
TEST(ModeBarViewAccessibility, AnElementOutlivingTheBarIsGoneAndItsPressDoesNothing)
{
    bool selected = false;
    auto* bar = new ModeBarView(OverlayMode::area, audio());
    bar->onSelect = [&](OverlayMode, quint64) { selected = true; };
    QAccessibleInterface* group = accessibleBar(*bar);
    ASSERT_EQ(group->childCount(), 7);
    std::vector<QAccessible::Id> ids;
    for (int i = 0; i < 7; ++i) {
        ids.push_back(QAccessible::uniqueId(group->child(i)));
    }
    delete bar;
    for (QAccessible::Id id : ids) {
        QAccessibleInterface* element = QAccessible::accessibleInterface(id);
        EXPECT_EQ(element, nullptr);
        // This branch is entered only when the expectation above has already failed; it then shows
        // whether a press on the leftover element would still reach onSelect.
        if (element && element->actionInterface()) {
            element->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        }
    }
    EXPECT_FALSE(selected);
}

TEST(ModeSegmentElement, APressRunsOnPressOnlyWhileItHasOneAndItsParentLives)
{
    auto* parent = new QWidget;
    auto* element = new ModeSegmentElement(QAccessible::Button, parent);
    // Registering hands the element to Qt's cache under its own id. It is therefore not deleted by
    // hand, and it outlives its parent until deleteAccessibleInterface() is called.
    const QAccessible::Id id = QAccessible::registerAccessibleInterface(element);
    EXPECT_FALSE(element->press()); // no onPress: not handled
    int presses = 0;
    element->onPress = [&] { ++presses; };
    EXPECT_TRUE(element->press());
    element->doAction(QAccessibleActionInterface::pressAction());
    // press() and the press action lead to the same onPress, so the two calls count as two.
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(element->parent(), QAccessible::queryAccessibleInterface(parent));

    delete parent;
    // With the parent gone the element still exists, so each query has to cope with that: it
    // reports itself invalid, has no parent, and ignores a press although onPress is still set.
    EXPECT_FALSE(element->isValid());
    EXPECT_EQ(element->parent(), nullptr);
    EXPECT_TRUE(element->state().invalid);
    element->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(presses, 2);
    QAccessible::deleteAccessibleInterface(id);
}

// A device in the list shows its own name; one that is missing falls back to the default's name,
// and without that to None. So "b" reads "Sys" or "None" depending on the second column, while
// choosing no microphone reads None even when a default is named.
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
        // The members are filled by position: microphone, devices, default name, computer audio.
        // Reordering them in the struct would break this line.
        ModeBarAudioControls controls{c.microphone, devices, c.defaultName, false};
        EXPECT_EQ(controls.microphoneName(), c.expected);
    }
}

} // namespace

/*
 * Drives the hot-key recorder with synthetic clicks and keys and checks what it shows, stores,
 * logs and registers. Arming withdraws the chords from the hot-key centre; a key press is then
 * refused, answered with a hint, or stored; the chords come back once the modifiers are up, and
 * the rebind is confirmed or undone at that point. The armed recorder and the pending return of
 * the chords are shared by all recorders, so arming one affects another. The modifiers counted as
 * held come from the fixture's held, not from the key events: while it is empty, a whole rebind
 * finishes inside one key() call.
 */
#include "RecorderFixture.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QMouseEvent>

using namespace Kestrune;
using Chord = Preferences::StoredChord;
using Kind = HotkeyRecorderView::DisplayState::Kind;
using KestruneKit::OverlayMode;

namespace {

const HotkeyAction area = HotkeyAction::overlay(OverlayMode::area);
// The underscore keeps it apart from the fixture's window, the widget that holds the recorders,
// which would hide this name inside the tests.
const HotkeyAction window_ = HotkeyAction::overlay(OverlayMode::window);
// The stored form names two of them differently: option is Alt and command is Super.
constexpr quint32 ctrl = Chord::control, alt = Chord::option, shift = Chord::shift, super = Chord::command;

class HotkeyRecorderViewTest : public RecorderFixture {
protected:
    // Sends a full left click to the widget itself. sendEvent delivers at once, so the state can
    // be checked as soon as this returns. The release reports no button held because Qt gives the
    // buttons as they are after the event.
    void click(QWidget* view, QPoint at = {20, 13})
    {
        QMouseEvent press(QEvent::MouseButtonPress, at, view->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(view, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, view->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(view, &release);
    }
    // Reads the preferences anew on each call. An action missing from the table and one stored
    // without a chord both give Chord::none().
    Chord stored(const HotkeyAction& action)
    {
        const auto table = Preferences::hotkeys();
        const auto found = table.find(action);
        return found == table.end() ? Chord::none() : found->second;
    }
    // Keeps the event loop running while it waits, which timers need in order to fire. The
    // condition is asked once more at the end, so a change made in the last round still counts.
    bool waitUntil(const std::function<bool()>& done, int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < milliseconds) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done();
    }
};

} // namespace

TEST(HotkeyNamesTest, ChordTextsUseLinuxNamesInTheOrderCtrlAltShiftSuper)
{
    struct Case {
        Chord chord;
        const char* text;
    };
    // The key numbers are those of stored chords, not X key codes: the 2 key is 0x13 here and 11
    // in XKey. Zero is a real key, A, so a missing chord has to be Chord::none() and not key 0. A
    // key without a name shows its decimal number: 0x34 gives KEY 52.
    const Case cases[] = {
        {{0x13, ctrl | shift}, "Ctrl+Shift+2"},
        {{0x1A, ctrl | alt | shift}, "Ctrl+Alt+Shift+7"},
        {{0x00, super | ctrl}, "Ctrl+Super+A"},
        {{0x28, ctrl | alt}, "Ctrl+Alt+K"},
        {{0x7A, 0}, "F1"},
        {{0x74, ctrl}, "Ctrl+PGUP"},
        {{0x7B, alt}, "Alt+\u2190"},
        {{0x31, ctrl}, "Ctrl+SPACE"},
        {{0x24, ctrl}, "Ctrl+\u21A9"},
        {{0x69, alt}, "Alt+PRINT"},
        {{0x72, ctrl}, "Ctrl+INSERT"},
        {{0x1B, ctrl | shift}, "Ctrl+Shift+-"},
        {{70000, ctrl}, "Ctrl+KEY 70000"},
        {{0x34, ctrl}, "Ctrl+KEY 52"},
        {Chord::none(), "NONE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HotkeyRecorderView::chordText(c.chord), QString::fromUtf8(c.text)) << c.text;
    }
    EXPECT_EQ(HotkeyRecorderView::keyName(70000), QStringLiteral("KEY 70000"));
    // The first number that does not fit in 16 bits. Cut to 16 bits it would become 0 and be shown
    // as A.
    EXPECT_EQ(HotkeyRecorderView::keyName(65536), QStringLiteral("KEY 65536"));
    EXPECT_EQ(HotkeyRecorderView::keyName(0x12), QStringLiteral("1"));
}

TEST(HotkeyNamesTest, HoldersOfChordsAreTheApplicationAndTheRunningDesktopsScreenshotTool)
{
    struct Case {
        const char* desktop;
        Chord chord;
        std::optional<QString> holder;
    };
    const QString kestrune = QStringLiteral("KESTRUNE"), system = QStringLiteral("SYSTEM"),
                  spectacle = QStringLiteral("SPECTACLE");
    // Modifiers have to match exactly: under GNOME, Ctrl+Alt+Print is taken, and adding Shift
    // frees it. The desktop variable may list several names with colons between them, and case
    // does not matter, so both ubuntu:GNOME and gnome count as GNOME. The application's own chords
    // are held under whichever desktop is named.
    const Case cases[] = {
        {"", {13, ctrl}, kestrune},
        {"Openbox", {43, ctrl}, kestrune},
        {"GNOME", {6, ctrl | shift}, kestrune},
        {"KDE", {24, ctrl | shift}, kestrune},
        {"", {27, ctrl}, kestrune},
        {"", {0, ctrl}, kestrune},
        // Print is the desktop's only where the desktop takes it.
        {"", {0x69, 0}, std::nullopt},
        {"Openbox", {0x69, ctrl}, std::nullopt},
        {"Openbox", {0x69, super}, std::nullopt},
        {"ubuntu:GNOME", {0x69, 0}, system},
        {"GNOME", {0x69, shift}, system},
        {"GNOME", {0x69, alt}, system},
        {"gnome", {0x69, ctrl}, system},
        {"GNOME", {0x69, ctrl | shift}, system},
        {"GNOME", {0x69, ctrl | alt}, system},
        {"GNOME", {0x69, super}, std::nullopt},
        {"KDE", {0x69, super}, spectacle},
        {"KDE", {0x69, super | shift}, spectacle},
        {"KDE", {0x69, super | ctrl}, spectacle},
        {"KDE", {0x69, ctrl}, std::nullopt},
        {"GNOME-Classic:GNOME", {0x69, alt | shift}, std::nullopt},
        {"GNOME", {0x69, ctrl | alt | shift}, std::nullopt},
        {"GNOME", {13, ctrl | shift}, std::nullopt},
        {"KDE", {13, super}, std::nullopt},
        {"", {0x13, ctrl | shift}, std::nullopt},
        {"GNOME", Chord::none(), std::nullopt},
    };
    // Saved because the rows below overwrite it for the whole process.
    const QByteArray before = qgetenv("XDG_CURRENT_DESKTOP");
    for (const Case& c : cases) {
        qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        EXPECT_EQ(HotkeyRecorderView::conflictHolder(c.chord), c.holder)
            << c.desktop << " " << HotkeyRecorderView::chordText(c.chord).toStdString();
    }
    qputenv("XDG_CURRENT_DESKTOP", before);
}

TEST_F(HotkeyRecorderViewTest, TitlesAndShortLabelsOfTheActions)
{
    EXPECT_EQ(area.title(), QStringLiteral("Capture area"));
    EXPECT_EQ(area.shortLabel(), QStringLiteral("AREA"));
    EXPECT_EQ(HotkeyAction::make(HotkeyAction::Case::copyText).shortLabel(), QStringLiteral("COPY TEXT"));
    EXPECT_EQ(HotkeyAction::make(HotkeyAction::Case::openClipboard).title(), QStringLiteral("Open image from clipboard"));
    EXPECT_EQ(HotkeyAction::make(HotkeyAction::Case::recordGIF).shortLabel(), QStringLiteral("GIF"));
    const HotkeyAction delayed = HotkeyAction::make(HotkeyAction::Case::delayedCapture);
    EXPECT_EQ(delayed.title(), QStringLiteral("Capture area in 3 seconds"));
    // The title follows the preference at the time of the call: the same action object said 3
    // seconds just above. The short label does not change with it.
    Preferences::setDelayedCaptureSeconds(10);
    EXPECT_EQ(delayed.title(), QStringLiteral("Capture area in 10 seconds"));
    EXPECT_EQ(delayed.shortLabel(), QStringLiteral("DELAYED"));
}

TEST_F(HotkeyRecorderViewTest, ChordOfAKeyEventIsItsUnshiftedKeyWithItsModifiers)
{
    // The event carries neither a Qt key nor text, so the chord can come only from the key code
    // and the modifiers. That is why Shift with the 2 key stays 2 and does not become the
    // character it would type.
    auto chordOf = [](quint32 keycode, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::KeyPress, 0, modifiers, keycode, 0, 0);
        return HotkeyRecorderView::chord(event);
    };
    EXPECT_EQ(chordOf(XKey::two, Qt::ControlModifier | Qt::ShiftModifier), (Chord{0x13, ctrl | shift}));
    EXPECT_EQ(chordOf(XKey::a, Qt::MetaModifier | Qt::AltModifier), (Chord{0x00, alt | super}));
    EXPECT_EQ(chordOf(XKey::print, Qt::AltModifier), (Chord{0x69, alt}));
    // A modifier key pressed alone gives no chord, even though its own modifier is set.
    EXPECT_EQ(chordOf(XKey::controlLeft, Qt::ControlModifier), std::nullopt);
}

TEST_F(HotkeyRecorderViewTest, TransitionTable)
{
    HotkeyRecorderView* view = recorder(area);
    EXPECT_EQ(view->state().kind, Kind::idle);
    EXPECT_EQ(view->shownText(), QStringLiteral("Ctrl+Shift+2"));
    EXPECT_TRUE(center->registeredActions().contains(area));

    // A click arms it: every chord is withdrawn.
    click(view);
    EXPECT_EQ(view->state().kind, Kind::armed);
    EXPECT_EQ(view->shownText(), QStringLiteral("PRESS KEYS"));
    EXPECT_EQ(HotkeyRecorderView::armedRecorder(), view);
    EXPECT_TRUE(center->suspendedForRecording());
    EXPECT_TRUE(center->registeredActions().empty());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: recorder armed for AREA")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune shell: hotkeys suspended for recording")), 1);

    // A click on it again cancels, and the chords come back.
    click(view);
    EXPECT_EQ(view->state().kind, Kind::idle);
    EXPECT_FALSE(center->suspendedForRecording());
    EXPECT_TRUE(center->registeredActions().contains(area));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: recorder cancelled for AREA")), 1);

    // Escape cancels; a press of the current chord ends listening silently.
    view->setFocus();
    // These presses name the Qt key as well as the key code. Return, Space and the keypad's Enter
    // all arm an idle recorder, as they would press a button.
    key(view, XKey::returnKey, Qt::NoModifier, false, Qt::Key_Return);
    EXPECT_EQ(view->state().kind, Kind::armed);
    key(view, XKey::escape, Qt::NoModifier, false, Qt::Key_Escape);
    EXPECT_EQ(view->state().kind, Kind::idle);
    key(view, XKey::space, Qt::NoModifier, false, Qt::Key_Space);
    EXPECT_EQ(view->state().kind, Kind::armed);
    // Remembers where the log stood, so that only lines from the next press are looked at. The
    // filter lets the shell's own line about resuming pass; a line from the settings, such as a
    // rebind or a cancel, would fail the test.
    const int lines = m_log.lines().size();
    key(view, XKey::two, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(view->state().kind, Kind::idle);
    EXPECT_EQ(stored(area), (Chord{0x13, ctrl | shift}));
    EXPECT_EQ(m_log.lines().mid(lines).filter(QStringLiteral("settings")).size(), 0);
    key(view, XKey::keypadEnter, Qt::KeypadModifier, false, Qt::Key_Enter);
    EXPECT_EQ(view->state().kind, Kind::armed);

    // Arming a second recorder cancels the first.
    HotkeyRecorderView* other = recorder(window_, 40);
    other->arm();
    EXPECT_EQ(view->state().kind, Kind::idle);
    EXPECT_EQ(other->state().kind, Kind::armed);
    // Three by now: the second click, Escape, and the arming of the other recorder. The press of
    // the current chord ended listening without such a line.
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: recorder cancelled for AREA")), 3);
    // The chords stay withdrawn while listening passes from one recorder to the other.
    EXPECT_TRUE(center->suspendedForRecording());
    // A click outside the armed recorder cancels it.
    click(view);
    EXPECT_EQ(other->state().kind, Kind::idle);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: recorder cancelled for WINDOW")), 1);
    // One click does both: it cancels the armed recorder and arms the one it lands on.
    EXPECT_EQ(view->state().kind, Kind::armed);
    // Going away while listening gives the chords back.
    delete view;
    // The recorder is a child of the fixture's window. Deleting it also takes it off the window's
    // list of children, so TearDown does not delete it again.
    EXPECT_FALSE(center->suspendedForRecording());
    EXPECT_EQ(center->registeredActions().size(), 10u);
}

TEST_F(HotkeyRecorderViewTest, RefusedChordsShowWhoHoldsThemAndStoreNothing)
{
    HotkeyRecorderView* view = recorder(area);
    // Compared again after the last refusal, so a write to any other setting would show too, not
    // only a change to this chord.
    const QByteArray before = settingsBytes();
    struct Case {
        const char* desktop;
        quint32 keycode;
        Qt::KeyboardModifiers modifiers;
        const char* notice;
        const char* line;
    };
    // A null line skips the log check. The comma row needs that: its refusal has the same text as
    // that of the W row, and the check expects the line exactly once. The last row meets a chord
    // that another action holds, here WINDOW with Ctrl+Shift+7.
    const Case cases[] = {
        {"", XKey::w, Qt::ControlModifier, "RESERVED \u00B7 KESTRUNE", "hotkey refused (reserved by KESTRUNE) for AREA"},
        {"", XKey::comma, Qt::ControlModifier, "RESERVED \u00B7 KESTRUNE", nullptr},
        {"GNOME", XKey::print, Qt::AltModifier, "RESERVED \u00B7 SYSTEM", "hotkey refused (reserved by SYSTEM) for AREA"},
        {"KDE", XKey::print, Qt::MetaModifier | Qt::ShiftModifier, "RESERVED \u00B7 SPECTACLE", nullptr},
        {"", XKey::seven, Qt::ControlModifier | Qt::ShiftModifier, "ASSIGNED \u00B7 WINDOW",
         "hotkey refused (already assigned to WINDOW) for AREA"},
    };
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    for (const Case& c : cases) {
        qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        // From the second row on, the notice of the row before is still up, so this also shows
        // that a recorder can be armed during a notice.
        view->arm();
        key(view, c.keycode, c.modifiers);
        EXPECT_EQ(view->state().kind, Kind::notice) << c.notice;
        EXPECT_EQ(view->shownText(), QString::fromUtf8(c.notice));
        EXPECT_EQ(view->accessibleValue(), QString::fromUtf8(c.notice));
        if (c.line) {
            EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: ") + QString::fromUtf8(c.line)), 1) << c.line;
        }
        // A refusal ends listening, so the chords are back while the notice is still showing.
        EXPECT_FALSE(center->suspendedForRecording());
        EXPECT_EQ(stored(area), (Chord{0x13, ctrl | shift}));
    }
    qputenv("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_EQ(settingsBytes(), before);
    // The notice ends after 1.8 s.
    EXPECT_TRUE(waitUntil([&] { return view->state().kind == Kind::idle; }, 2500));
    EXPECT_EQ(view->shownText(), QStringLiteral("Ctrl+Shift+2"));
}

TEST_F(HotkeyRecorderViewTest, KeysItCannotTakeSayWhyAndListeningGoesOn)
{
    HotkeyRecorderView* view = recorder(area);
    view->arm();
    // Taken after arming, which writes lines of its own; the keys below must add none.
    const int lines = m_log.lines().size();
    struct Case {
        quint32 keycode;
        Qt::KeyboardModifiers modifiers;
        const char* shown;
        const char* spoken;
    };
    // The order of the rows matters, because a hint stays until another replaces it. Ctrl alone
    // leaves PRESS KEYS standing in the first row, but in the third it leaves the hint that
    // Shift+A brought up. Shift does not count as the modifier a chord needs.
    const Case cases[] = {
        // A modifier alone begins a chord.
        {XKey::controlLeft, Qt::ControlModifier, "PRESS KEYS", "recording, press keys"},
        {XKey::a, Qt::ShiftModifier, "ADD CTRL, ALT OR SUPER", "recording, a shortcut needs Ctrl, Alt or Super"},
        {XKey::controlLeft, Qt::ControlModifier, "ADD CTRL, ALT OR SUPER", "recording, a shortcut needs Ctrl, Alt or Super"},
        {XKey::print, Qt::NoModifier, "ADD CTRL, ALT OR SUPER", "recording, a shortcut needs Ctrl, Alt or Super"},
        {XKey::pause, Qt::ControlModifier, "KEY CANNOT BE USED", "recording, this key cannot be used"},
        {XKey::a, Qt::NoModifier, "ADD CTRL, ALT OR SUPER", "recording, a shortcut needs Ctrl, Alt or Super"},
    };
    for (const Case& c : cases) {
        key(view, c.keycode, c.modifiers);
        EXPECT_EQ(view->state().kind, Kind::armed) << c.shown;
        EXPECT_EQ(view->shownText(), QString::fromUtf8(c.shown));
        EXPECT_EQ(view->accessibleValue(), QString::fromUtf8(c.spoken));
    }
    EXPECT_EQ(m_log.lines().size(), lines);
    EXPECT_TRUE(center->suspendedForRecording());
    EXPECT_EQ(stored(area), (Chord{0x13, ctrl | shift}));
    // Still listening: the next chord is taken, Ctrl+Print too where the desktop does not take it.
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("XDG_CURRENT_DESKTOP", "Openbox");
    key(view, XKey::print, Qt::ControlModifier);
    qputenv("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_EQ(view->state().kind, Kind::idle);
    EXPECT_EQ(stored(area), (Chord{0x69, ctrl}));
}

TEST_F(HotkeyRecorderViewTest, AcceptedChordIsStoredRegisteredAndConfirmed)
{
    HotkeyRecorderView* view = recorder(area);
    int changes = 0;
    view->onChanged = [&] { ++changes; };
    view->arm();
    key(view, XKey::a, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(view->state().kind, Kind::idle);
    EXPECT_EQ(stored(area), (Chord{0x00, ctrl | alt}));
    // Looks at the settings themselves, without going through the Preferences call that stored()
    // uses. 0x1800 is the stored form of ctrl | alt.
    EXPECT_EQ(settings()["hotkeys"].toObject()["overlay.area"].toObject()["modifiers"].toInt(), 0x1800);
    EXPECT_TRUE(center->registeredActions().contains(area));
    // The service gets the display's masks, not the stored bits, so this covers the translation
    // between the two.
    EXPECT_EQ(fake->held.at(area.hotKeyIdentifier()).modifiers, KestrunePlatform::KeyChord::controlMask | KestrunePlatform::KeyChord::altMask);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey rebound AREA to Ctrl+Alt+A")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune shell: hotkeys resumed from recording")), 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(view->shownText(), QStringLiteral("Ctrl+Alt+A"));
    EXPECT_EQ(view->accessibleValue(), QStringLiteral("Ctrl+Alt+A"));
}

TEST_F(HotkeyRecorderViewTest, BackspaceOrDeleteWithAnyModifiersClears)
{
    HotkeyRecorderView* view = recorder(area);
    int changes = 0;
    view->onChanged = [&] { ++changes; };
    view->arm();
    // Ctrl is held here, yet the press clears the chord and is not recorded as Ctrl+Backspace.
    key(view, XKey::backspace, Qt::ControlModifier);
    EXPECT_EQ(view->state().kind, Kind::idle);
    EXPECT_TRUE(stored(area).isNone());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey cleared for AREA")), 1);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(center->registeredActions().contains(area));
    EXPECT_EQ(view->shownText(), QStringLiteral("NONE"));
    EXPECT_EQ(view->accessibleValue(), QStringLiteral("none"));
    // Clearing asks for no new chord that the display could refuse, so no rebind is left waiting
    // for an outcome.
    EXPECT_FALSE(Kestrune::PendingRebind::hasPending());

    HotkeyRecorderView* other = recorder(window_, 40);
    other->arm();
    // The other clearing key, this time without modifiers.
    key(other, XKey::del);
    EXPECT_TRUE(stored(window_).isNone());
}

TEST_F(HotkeyRecorderViewTest, ReturnHeldArmsOnce)
{
    HotkeyRecorderView* view = recorder(area);
    view->setFocus();
    key(view, XKey::returnKey, Qt::NoModifier, false, Qt::Key_Return);
    for (int i = 0; i < 5; ++i) {
        // While armed the key monitor takes every key: repeats of Return are no chords.
        key(view, XKey::returnKey, Qt::NoModifier, true, Qt::Key_Return);
    }
    EXPECT_EQ(view->state().kind, Kind::armed);
    view->cancel();
    // Repeats reaching an idle recorder do not toggle it either.
    key(view, XKey::returnKey, Qt::NoModifier, true, Qt::Key_Return);
    EXPECT_EQ(view->state().kind, Kind::idle);
    // One line for one real press and six repeats: five while armed and one after the cancel.
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: recorder armed for AREA")), 1);
}

TEST_F(HotkeyRecorderViewTest, ChordsComeBackOnlyOnceTheModifiersAreUp)
{
    HotkeyRecorderView* view = recorder(area);
    view->arm();
    // From here the recorder's modifier query answers that both keys are still down, as they are
    // when a user has just pressed the chord.
    held = Qt::ControlModifier | Qt::AltModifier;
    key(view, XKey::k, held);
    // The chord is stored at once; only its registration waits for the modifiers.
    EXPECT_EQ(stored(area), (Chord{0x28, ctrl | alt}));
    EXPECT_TRUE(HotkeyRecorderView::resumePending());
    EXPECT_TRUE(center->registeredActions().empty());
    // A modifier change that still shows one held waits for the next.
    held = Qt::AltModifier;
    // The event reports Ctrl going up, but the query still answers Alt, so the chords must stay
    // withdrawn.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Control, held, XKey::controlLeft, 0, 0);
    QApplication::sendEvent(view, &release);
    QCoreApplication::processEvents();
    EXPECT_TRUE(center->registeredActions().empty());
    // The poll sees the last release, made where no window of ours could see it.
    held = Qt::NoModifier;
    EXPECT_TRUE(waitUntil([&] { return !HotkeyRecorderView::resumePending(); }, 2500));
    EXPECT_TRUE(center->registeredActions().contains(area));
    // Confirmed once, although the modifiers were looked at more than once during the wait.
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey rebound AREA to Ctrl+Alt+K")), 1);
}

TEST_F(HotkeyRecorderViewTest, ArmingAgainDropsTheCompletionStillWaiting)
{
    HotkeyRecorderView* view = recorder(area);
    view->arm();
    held = Qt::ControlModifier | Qt::MetaModifier;
    key(view, XKey::a, held);
    // Without a completion still waiting, the rest of the test would prove nothing, so it stops
    // here.
    ASSERT_TRUE(HotkeyRecorderView::resumePending());
    view->arm();
    // Cleared before the second chord, so that its completion runs within the key() call and the
    // log can be read right after.
    held = Qt::NoModifier;
    key(view, XKey::k, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey rebound AREA to Ctrl+Super+A")), 0);
    // The first rebind is dropped in silence: it is neither confirmed nor reported as superseded.
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey rebind for AREA was superseded during the wait")), 0);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey rebound AREA to Ctrl+Alt+K")), 1);
}

TEST_F(HotkeyRecorderViewTest, ChordTheDisplayRefusesGivesTheOldChordBack)
{
    HotkeyRecorderView* view = recorder(area);
    int restored = 0;
    QObject::connect(&PendingRebind::Notifier::shared(), &PendingRebind::Notifier::hotkeysRestored, view,
                     [&] { ++restored; });
    // Set on the running service, because the fixture's own grabStatus is copied only when the
    // service is made, and by now the old chord is registered. The map is keyed by the action's
    // identifier, not by the chord.
    fake->grabStatus[area.hotKeyIdentifier()] = 10; // another client holds it
    view->arm();
    key(view, XKey::k, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(view->state().kind, Kind::notice);
    EXPECT_EQ(view->shownText(), QStringLiteral("IN USE BY ANOTHER APP"));
    // A new chord is stored before the display is asked for it, so keeping the old one means
    // writing it back after the refusal.
    EXPECT_EQ(stored(area), (Chord{0x13, ctrl | shift}));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey rebind failed hard for AREA, kept Ctrl+Shift+2")), 1);
    EXPECT_EQ(restored, 1);
}

TEST_F(HotkeyRecorderViewTest, AssistiveTechnologyNamesPressesAndReadsIt)
{
    HotkeyRecorderView* view = recorder(HotkeyAction::make(HotkeyAction::Case::record));
    // Qt creates the interface on request and keeps it in its own cache, so the test must not
    // delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Record screen shortcut"));
    EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("Ctrl+Shift+5"));
    // The press action works like a click: the first arms the recorder and the second, below,
    // cancels it.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("recording, press keys"));
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(view->state().kind, Kind::idle);
}

TEST_F(HotkeyRecorderViewTest, PillIsSizedToItsText)
{
    HotkeyRecorderView* view = recorder(area);
    const QRectF pill = view->pillRect();
    EXPECT_DOUBLE_EQ(pill.height(), 20);
    // The view is 195 wide, so the pill ends 3 short of its right edge.
    EXPECT_DOUBLE_EQ(pill.right(), 192);
    EXPECT_GE(pill.width(), 64);
    view->resize(40, 26);
    // With too little room the minimum of 64 gives way: 40 less 3 on either side leaves 34.
    EXPECT_DOUBLE_EQ(view->pillRect().width(), 34);
}

namespace {

// Stands for the shell's Ctrl+comma monitor, installed at launch, long before any recorder arms.
class EarlierKeyFilter final : public QObject {
public:
    int keys = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Returning true ends the delivery, so a key press counted here reaches neither the widget
        // nor a filter installed earlier.
        if (event->type() == QEvent::KeyPress) {
            ++keys;
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

TEST_F(HotkeyRecorderViewTest, ArmedRecorderSeesKeysBeforeTheApplicationsOwnShortcuts)
{
    EarlierKeyFilter shell;
    // Qt asks the application's filters from the newest to the oldest. This one is in place before
    // the recorder exists, so a filter added on arming sees the key first.
    qApp->installEventFilter(&shell);
    HotkeyRecorderView* view = recorder(area);
    view->arm();
    key(view, XKey::comma, Qt::ControlModifier);
    EXPECT_EQ(shell.keys, 0);
    EXPECT_EQ(view->shownText(), QStringLiteral("RESERVED \u00B7 KESTRUNE"));
    // Once it no longer listens, keys go their usual way again.
    key(view, XKey::comma, Qt::ControlModifier);
    // The refusal above ended listening, so the same keys now reach the earlier filter, and the
    // recorder no longer stands in their way.
    EXPECT_EQ(shell.keys, 1);
    qApp->removeEventFilter(&shell);
}

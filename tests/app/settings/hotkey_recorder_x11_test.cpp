// The recorder over the real hot-key centre: grabs on the display, keys through XTest.
#include "app/settings/HotkeyRecorderView.h"
#include "app/settings/HotkeyRegistrations.h"
#include "app/settings/PendingRebind.h"
#include "app/shell/HotkeyCenter.h"
#include "platform/hotkeys/GlobalHotkeys.h"
#include "tests/app/common/PreferencesFixture.h"
#include "tests/support/Deadlines.h"
#include "tests/support/InputFocus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QWidget>

#include <xkbcommon/xkbcommon-keysyms.h>

using namespace Kestrune;
using Chord = Preferences::StoredChord;
using Kind = HotkeyRecorderView::DisplayState::Kind;

namespace {

const HotkeyAction area = HotkeyAction::overlay(KestruneKit::OverlayMode::area);
constexpr Chord ctrlAltK{0x28, Chord::control | Chord::option};
constexpr Chord ctrlShift2{0x13, Chord::control | Chord::shift};

class HotkeyRecorderX11Test : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        m_registrations = HotkeyRegistrations::shared();
        PendingRebind::resetForTesting();
        center = std::make_unique<HotkeyCenter>();
        wireHotkeyRegistrations(*center);
        ASSERT_TRUE(center->start([this](const HotkeyAction& action) { fired.push_back(action); }).contains(area));
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("recorder"));
        window->setGeometry(300, 300, 260, 60);
        recorder = new HotkeyRecorderView(area, window.get());
        recorder->setGeometry(20, 17, 195, 26);
        window->show();
        window->raise();
        window->activateWindow();
        ASSERT_TRUE(waitUntil([this] { return window->isActiveWindow(); })) << "the window never got the keyboard";
        recorder->setFocus();
    }
    void TearDown() override
    {
        xdotool({"keyup", "ctrl", "alt", "shift"});
        window.reset();
        center->unregisterAll();
        HotkeyRegistrations::shared() = m_registrations;
        center.reset();
        PendingRebind::resetForTesting();
        PreferencesFixture::TearDown();
    }

    static void xdotool(const QStringList& arguments) { ASSERT_EQ(QProcess::execute("xdotool", arguments), 0); }
    // Generous: a wait ends as soon as its condition holds, and a loaded machine may be slow to
    // deliver the display's events.
    static bool waitUntil(const std::function<bool()>& done, int milliseconds = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < KestruneTest::deadline(milliseconds)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done();
    }
    // Lets the display's events arrive.
    static void settle(int milliseconds) { waitUntil([] { return false; }, milliseconds); }
    // Arms the recorder and waits until it listens in a window that holds the keyboard: keys typed
    // before then go elsewhere, and a recorder whose window lost the keyboard stops listening.
    void armWithKeyboard()
    {
        recorder->arm();
        ASSERT_TRUE(waitUntil([this] {
            return recorder->state().kind == Kind::armed && window->isActiveWindow()
                   && KestruneTest::keyboardIsOn(xcb_window_t(window->winId()));
        })) << "the armed recorder never had the keyboard: " << condition();
    }
    // What the recorder and its window show, and what was logged, for a failure's message.
    std::string condition() const
    {
        return QStringLiteral("recorder shows \"%1\" (%2), window %3; log: %4")
            .arg(recorder->shownText(),
                 recorder->state().kind == Kind::armed ? QStringLiteral("listening") : QStringLiteral("not listening"),
                 window->isActiveWindow() ? QStringLiteral("active") : QStringLiteral("inactive"),
                 m_log.lines().join(QStringLiteral(" | ")))
            .toStdString();
    }
    Chord stored() const
    {
        const auto table = Preferences::hotkeys();
        return table.contains(area) ? table.at(area) : Chord::none();
    }

    std::unique_ptr<HotkeyCenter> center;
    std::unique_ptr<QWidget> window;
    HotkeyRecorderView* recorder = nullptr;
    std::vector<HotkeyAction> fired;

private:
    HotkeyRegistrations m_registrations;
};

} // namespace

TEST_F(HotkeyRecorderX11Test, ArmingWithdrawsEveryChordSoItReachesTheFocusedWindow)
{
    armWithKeyboard();
    ASSERT_TRUE(center->suspendedForRecording());
    xdotool({"key", "ctrl+shift+2"});
    // No grab took it: the recorder heard its own chord and stopped listening.
    ASSERT_TRUE(waitUntil([this] { return recorder->state().kind == Kind::idle; }));
    EXPECT_TRUE(fired.empty());
    ASSERT_TRUE(waitUntil([this] { return center->registeredActions().contains(area); }));
    // Back to a global chord: the grab takes it again.
    xdotool({"key", "ctrl+shift+2"});
    EXPECT_TRUE(waitUntil([this] { return fired.size() == 1; }));
    EXPECT_EQ(recorder->state().kind, Kind::idle);
}

TEST_F(HotkeyRecorderX11Test, ChordRecordedWithModifiersDownRegistersOnlyOnceTheyAreUp)
{
    armWithKeyboard();
    xdotool({"keydown", "ctrl", "alt"});
    xdotool({"key", "k"});
    ASSERT_TRUE(waitUntil([this] { return stored() == ctrlAltK; })) << condition();
    settle(300);
    EXPECT_TRUE(HotkeyRecorderView::resumePending());
    EXPECT_TRUE(center->suspendedForRecording());
    EXPECT_TRUE(center->registeredActions().empty());

    xdotool({"keyup", "ctrl", "alt"});
    ASSERT_TRUE(waitUntil([this] { return center->registeredActions().contains(area); }));
    EXPECT_FALSE(center->suspendedForRecording());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey rebound AREA to Ctrl+Alt+K")), 1);

    xdotool({"key", "ctrl+alt+k"});
    ASSERT_TRUE(waitUntil([this] { return fired.size() == 1; }));
    EXPECT_EQ(fired[0], area);
}

TEST_F(HotkeyRecorderX11Test, ChordAnotherClientTakesBeforeTheReleaseGivesTheOldChordBack)
{
    armWithKeyboard();
    xdotool({"keydown", "ctrl", "alt"});
    xdotool({"key", "k"});
    ASSERT_TRUE(waitUntil([this] { return stored() == ctrlAltK; })) << condition();
    // Another application grabs the chord while the user still holds the modifiers.
    auto helper = KestrunePlatform::GlobalHotkeys::createX11();
    ASSERT_TRUE(helper->ready());
    ASSERT_EQ(helper->grab(99, {XKB_KEY_k, KestrunePlatform::KeyChord::controlMask | KestrunePlatform::KeyChord::altMask}),
              0);

    xdotool({"keyup", "ctrl", "alt"});
    ASSERT_TRUE(waitUntil([this] { return recorder->state().kind == Kind::notice; }));
    EXPECT_EQ(recorder->shownText(), QStringLiteral("IN USE BY ANOTHER APP"));
    EXPECT_EQ(stored(), ctrlShift2);
    EXPECT_TRUE(center->registeredActions().contains(area));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkey rebind failed hard for AREA, kept Ctrl+Shift+2")), 1);

    xdotool({"key", "ctrl+shift+2"});
    EXPECT_TRUE(waitUntil([this] { return fired.size() == 1; }));
    helper->ungrab(99);
}

// Under a desktop that takes no Print chord, a Print chord is the user's until some client's grab of
// it is refused; one without Ctrl, Alt or Super is refused, saying why. (The fixture's Openbox grabs
// Print and Alt+Print themselves, which then never reach the recorder.)
TEST_F(HotkeyRecorderX11Test, PrintChordsAreTakenUnlessAGrabHoldsThemAndABarePrintSaysWhy)
{
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("XDG_CURRENT_DESKTOP", "Openbox");
    const Chord ctrlPrint{0x69, Chord::control};

    armWithKeyboard();
    xdotool({"key", "shift+Print"});
    ASSERT_TRUE(waitUntil([this] { return recorder->shownText() == QStringLiteral("ADD CTRL, ALT OR SUPER"); }))
        << recorder->shownText().toStdString();
    EXPECT_EQ(recorder->state().kind, Kind::armed);

    xdotool({"key", "ctrl+Print"});
    ASSERT_TRUE(waitUntil([this, ctrlPrint] { return stored() == ctrlPrint; })) << recorder->shownText().toStdString();
    ASSERT_TRUE(waitUntil([this] { return center->registeredActions().contains(area); }));
    EXPECT_EQ(recorder->shownText(), QStringLiteral("Ctrl+PRINT"));
    xdotool({"key", "ctrl+Print"});
    ASSERT_TRUE(waitUntil([this] { return fired.size() == 1; }));
    EXPECT_EQ(fired[0], area);

    // Another application grabs Ctrl+Alt+Print once it is recorded, before the chords come back:
    // the grab is refused, and the chord with it.
    armWithKeyboard();
    xdotool({"keydown", "ctrl", "alt"});
    xdotool({"key", "Print"});
    ASSERT_TRUE(waitUntil([this] { return stored() == Chord{0x69, Chord::control | Chord::option}; }));
    auto helper = KestrunePlatform::GlobalHotkeys::createX11();
    ASSERT_TRUE(helper->ready());
    ASSERT_EQ(helper->grab(98, {XKB_KEY_Print, KestrunePlatform::KeyChord::controlMask | KestrunePlatform::KeyChord::altMask}), 0);
    xdotool({"keyup", "ctrl", "alt"});
    ASSERT_TRUE(waitUntil([this] { return recorder->state().kind == Kind::notice; }));
    EXPECT_EQ(recorder->shownText(), QStringLiteral("IN USE BY ANOTHER APP"));
    EXPECT_EQ(stored(), ctrlPrint);
    EXPECT_TRUE(center->registeredActions().contains(area));
    helper->ungrab(98);
    qputenv("XDG_CURRENT_DESKTOP", desktop);
}

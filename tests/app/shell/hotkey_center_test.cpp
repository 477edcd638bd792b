/*
 * Checks which chords HotkeyCenter grabs, what it logs when one cannot be had, and when a press
 * reaches the handler. The centre gets its service from a factory that builds a FakeGlobalHotkeys,
 * and the test keeps a plain pointer to it. After start, a press on the fake travels through its
 * signal and the centre to the handler, which adds the action to a list. Refusals have to be set
 * up in the fixture before start, as the factory copies them into the fake.
 */
#include "app/shell/HotkeyCenter.h"

#include "FakeGlobalHotkeys.h"
#include "tests/app/common/PreferencesFixture.h"
#include "app/shell/ShellSeams.h"

#include <xkbcommon/xkbcommon-keysyms.h>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using Case = HotkeyAction::Case;

namespace {

class HotkeyCenterTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        m_seams = shellSeams();
    }
    void TearDown() override
    {
        shellSeams() = m_seams;
        PreferencesFixture::TearDown();
    }

    // A centre whose service the test keeps a handle on.
    HotkeyCenter makeCenter()
    {
        // The factory reads serviceReady and grabStatus when it runs, so a later change to them
        // does not reach a fake already made. Such a change has to go through the pointer, as with
        // ungrabStatus below.
        return HotkeyCenter([this] {
            auto service = std::make_unique<FakeGlobalHotkeys>();
            service->isReady = serviceReady;
            service->grabStatus = grabStatus;
            // The centre owns the service, so this pointer is good only as long as the centre
            // keeps it.
            fake = service.get();
            return service;
        });
    }

    std::vector<HotkeyAction> fired;
    HotkeyCenter::Handler recorder()
    {
        return [this](const HotkeyAction& action) { fired.push_back(action); };
    }

    FakeGlobalHotkeys* fake = nullptr;
    bool serviceReady = true;
    std::map<quint32, int> grabStatus;

private:
    ShellSeams m_seams;
};

const HotkeyAction area = HotkeyAction::overlay(OverlayMode::area);

} // namespace

TEST_F(HotkeyCenterTest, StartRegistersTheShippedChordsInOrderAndDispatchesPresses)
{
    HotkeyCenter center = makeCenter();
    const auto registered = center.start(recorder());
    EXPECT_EQ(registered.size(), 10u);
    EXPECT_FALSE(registered.contains(HotkeyAction::overlay(OverlayMode::measure)));
    ASSERT_EQ(fake->grabbed.size(), 10u);
    EXPECT_EQ(fake->grabbed[0].first, 1u);
    EXPECT_EQ(fake->grabbed[0].second,
              (KestrunePlatform::KeyChord{XKB_KEY_2, KestrunePlatform::KeyChord::controlMask |
                                                         KestrunePlatform::KeyChord::shiftMask}));
    std::vector<quint32> order;
    for (const auto& [identifier, chord] : fake->grabbed) {
        order.push_back(identifier);
    }
    // The numbers have gaps: 6, 7 and 11 belong to no grabbed chord. Identifiers are therefore not
    // positions in the list, and 8, the sixth grab, is the active window.
    EXPECT_EQ(order, (std::vector<quint32>{1, 2, 3, 4, 5, 8, 9, 10, 12, 13}));
    // The chords that open the overlay (the four modes, copy text, and the two recordings) hold the
    // pointer for it from their press on; the others never do.
    EXPECT_EQ(fake->holdingPointer, (std::set<quint32>{1, 2, 3, 4, 5, 12, 13}));

    fake->press(8);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], HotkeyAction::make(Case::activeWindow));
    // dispatch is called directly here, past the fake, whose press would emit nothing for a chord
    // that is not held.
    center.dispatch(0x41424344, 1); // a foreign signature
    center.dispatch(HotkeyCenter::signature, 6); // nothing registered under it
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_EQ(HotkeyCenter::signature, 0x4B535452u);
}

TEST_F(HotkeyCenterTest, EmptyChordIsSkippedSilentlyAndARefusedOneIsLogged)
{
    // The key code is 2^32 - 1, which does not fit an int, hence the floating-point literal.
    // Together with no modifiers it stands for an empty chord.
    writeSettings({{"hotkeys", QJsonObject{{"record", QJsonObject{{"keyCode", 4294967295.0}, {"modifiers", 0}}},
                                           {"overlay.measure", QJsonObject{{"keyCode", 19}, {"modifiers", 4096}}}}}});
    // Identifier 1 is the area overlay. The fake returns 10 for it and does not hold it, and that
    // status must show up in the log line.
    grabStatus[1] = 10;
    HotkeyCenter center = makeCenter();
    const auto registered = center.start(recorder());
    EXPECT_FALSE(registered.contains(area));
    EXPECT_FALSE(registered.contains(HotkeyAction::make(Case::record)));
    EXPECT_FALSE(registered.contains(HotkeyAction::overlay(OverlayMode::measure)));
    EXPECT_TRUE(registered.contains(HotkeyAction::overlay(OverlayMode::window)));
    EXPECT_EQ(logCount(QStringLiteral(
                  "Kestrune shell: hotkey registration failed for overlay(KestruneKit.OverlayMode.area) (status 10)")),
              1);
    // An empty chord is a choice and not a failure, so no line may mention it. The filter would
    // also catch a line about recordGIF.
    EXPECT_TRUE(m_log.lines().filter(QStringLiteral("record")).isEmpty());
}

TEST_F(HotkeyCenterTest, ReservedChordIsNotRegistered)
{
    shellSeams().shortcuts.conflictHolder = [](Preferences::StoredChord chord) -> std::optional<QString> {
        // This is the chord delayedCapture has without any stored settings, so the conflict alone
        // keeps it from being registered.
        if (chord == Preferences::StoredChord{0x14, 0x1200}) {
            return QStringLiteral("SYSTEM");
        }
        return std::nullopt;
    };
    HotkeyCenter center = makeCenter();
    const auto registered = center.start(recorder());
    EXPECT_FALSE(registered.contains(HotkeyAction::make(Case::delayedCapture)));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune shell: stored hotkey for delayedCapture is now reserved by SYSTEM, not registered")),
              1);
}

TEST_F(HotkeyCenterTest, StartingTwiceSwapsTheHandlerOnly)
{
    HotkeyCenter center = makeCenter();
    center.start([](const HotkeyAction&) { FAIL() << "the first handler was replaced"; });
    FakeGlobalHotkeys* first = fake;
    const auto registered = center.start(recorder());
    EXPECT_EQ(fake, first);
    // Ten grabs in all, not twenty: the second start neither made a new service nor grabbed the
    // chords again.
    EXPECT_EQ(first->grabbed.size(), 10u);
    EXPECT_EQ(registered.size(), 10u);
    first->press(1);
    EXPECT_EQ(fired, std::vector<HotkeyAction>{area});
}

TEST_F(HotkeyCenterTest, SuspendedChordsReachNoActionUntilResumed)
{
    HotkeyCenter center = makeCenter();
    center.start(recorder());
    center.suspendForRecording();
    center.suspendForRecording();
    EXPECT_TRUE(center.registeredActions().empty());
    fake->press(1);
    // Goes past the service, so the centre itself has to drop the press and cannot rely on the
    // chord being released.
    center.dispatch(HotkeyCenter::signature, 1);
    center.registerAll(); // does nothing while suspended
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(center.registeredActions().empty());
    center.resumeFromRecording();
    center.resumeFromRecording();
    fake->press(1);
    // Exactly one action: the presses made while suspended are not delivered late, and resuming
    // twice does not make one press count double.
    EXPECT_EQ(fired, std::vector<HotkeyAction>{area});
    EXPECT_EQ(logCount(QStringLiteral("Kestrune shell: hotkeys suspended for recording")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune shell: hotkeys resumed from recording")), 1);
}

TEST_F(HotkeyCenterTest, UnregisterEmptiesTheTablesEvenWhenEveryCallFails)
{
    HotkeyCenter center = makeCenter();
    center.start(recorder());
    // Set on the fake itself, since the centre already has its service.
    fake->ungrabStatus = 2;
    center.unregisterAll();
    EXPECT_TRUE(center.registeredActions().empty());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune shell: hotkey unregister failed for recordGIF (status 2)")), 1);
}

TEST_F(HotkeyCenterTest, HandlerThatCannotBeInstalledLeavesTheCentreUninstalled)
{
    serviceReady = false;
    HotkeyCenter center = makeCenter();
    EXPECT_TRUE(center.start(recorder()).empty());
    EXPECT_FALSE(center.installed());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune shell: hotkey event handler install failed (status -2)")), 1);
    // The refused service keeps its own copy of the old value, so the second start can succeed
    // only by asking the factory for a new one.
    serviceReady = true;
    EXPECT_EQ(center.start(recorder()).size(), 10u);
}

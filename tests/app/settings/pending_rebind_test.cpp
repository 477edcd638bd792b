/*
 * Checks how a changed hotkey is confirmed, reverted or dropped once it is known which actions are
 * registered. A change is stored in the preferences and begun with the chord it replaced;
 * restore() then compares the pending changes with the registered set, and take() hands out an
 * outcome by action and generation. The shared registrations are replaced by a set the test fills
 * and by counters, so no key is grabbed. The set is built from the stored table, so it has to be
 * filled after the changes and before restore().
 */
#include "app/settings/HotkeyRegistrations.h"
#include "app/settings/PendingRebind.h"
#include "tests/app/common/PreferencesFixture.h"

using namespace Kestrune;
using Chord = Preferences::StoredChord;
using Outcome = PendingRebind::Outcome;
using KestruneKit::OverlayMode;

namespace {

const HotkeyAction area = HotkeyAction::overlay(OverlayMode::area);
const HotkeyAction window_ = HotkeyAction::overlay(OverlayMode::window);
const HotkeyAction screen = HotkeyAction::overlay(OverlayMode::screen);
const HotkeyAction reopen = HotkeyAction::make(HotkeyAction::Case::reopenLast);
constexpr Chord shippedArea{0x13, Chord::control | Chord::shift};
constexpr Chord shippedWindow{0x1A, Chord::control | Chord::shift};
// Key code 0 is a real key here, so an empty chord cannot be recognised by a zero code.
constexpr Chord ctrlA{0x00, Chord::control};
constexpr Chord ctrlB{0x0B, Chord::control};
constexpr Chord ctrlK{0x28, Chord::control};

// The centre as the rebinds see it: the registrations are whatever the test says they are.
class PendingRebindTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        // Kept as a copy because the callbacks set below capture this fixture and would dangle in
        // the shared object after the test.
        m_saved = HotkeyRegistrations::shared();
        // Pending changes are shared by the whole process; one left by an earlier test would be
        // settled by this test's restore().
        PendingRebind::resetForTesting();
        HotkeyRegistrations& registrations = HotkeyRegistrations::shared();
        registrations.registeredActions = [this] { return registered; };
        registrations.unregisterAll = [this] { ++unregisters; };
        registrations.registerAll = [this] { ++registers; };
        // m_context is the receiver, so the connection to the shared notifier ends with the
        // fixture. It is declared after the counters and therefore destroyed before them.
        QObject::connect(&PendingRebind::Notifier::shared(), &PendingRebind::Notifier::hotkeysRestored, &m_context,
                         [this] { ++restoredNotices; });
    }
    void TearDown() override
    {
        HotkeyRegistrations::shared() = m_saved;
        PendingRebind::resetForTesting();
        PreferencesFixture::TearDown();
    }

    // What the recorder does on accepting a chord: stores it, then begins the change.
    PendingRebind::Ticket change(const HotkeyAction& action, Chord chord)
    {
        auto table = Preferences::hotkeys();
        const auto found = table.find(action);
        // Read before the table is overwritten. An action without an entry gives nullopt, which is
        // distinct from an entry holding Chord::none().
        const std::optional<Chord> previous = found == table.end() ? std::nullopt : std::optional<Chord>(found->second);
        table.insert_or_assign(action, chord);
        Preferences::setHotkeys(table);
        return PendingRebind::begin(action, chord, previous);
    }
    std::optional<Chord> stored(const HotkeyAction& action)
    {
        // Reads the settings JSON instead of Preferences, so a missing entry and a cleared one
        // stay apart.
        const auto object = settings()["hotkeys"].toObject();
        if (!object.contains(action.storageKey())) {
            return std::nullopt;
        }
        return Chord::fromJson(object[action.storageKey()]);
    }
    // Every action of the table registered but those named.
    void registerAllBut(std::set<HotkeyAction> refused)
    {
        registered.clear();
        for (const auto& [action, chord] : Preferences::hotkeys()) {
            // A cleared chord has nothing to register, so its action stays out of the set even
            // when it is not named as refused.
            if (!refused.contains(action) && !chord.isNone()) {
                registered.insert(action);
            }
        }
    }

    std::set<HotkeyAction> registered;
    int unregisters = 0;
    int registers = 0;
    int restoredNotices = 0;

private:
    HotkeyRegistrations m_saved;
    QObject m_context;
};

} // namespace

TEST_F(PendingRebindTest, GenerationsCountUpAndOutcomesAreTakenOnce)
{
    const auto first = change(area, ctrlA);
    const auto second = change(window_, ctrlB);
    EXPECT_EQ(second.generation, first.generation + 1);
    EXPECT_EQ(PendingRebind::take(area, first.generation), std::nullopt); // not settled yet
    registerAllBut({});
    PendingRebind::restore();
    // A generation that does not match yields nothing and leaves the outcome in place, as the next
    // line still gets it.
    EXPECT_EQ(PendingRebind::take(area, first.generation + 5), std::nullopt);
    EXPECT_EQ(PendingRebind::take(area, first.generation), Outcome::confirmed());
    EXPECT_EQ(PendingRebind::take(area, first.generation), std::nullopt);
    EXPECT_EQ(PendingRebind::take(window_, second.generation), Outcome::confirmed());
    // All confirmed: nothing stored again, registered again or told.
    EXPECT_EQ(registers, 0);
    EXPECT_EQ(restoredNotices, 0);
    EXPECT_FALSE(PendingRebind::hasPending());
}

TEST_F(PendingRebindTest, RefusedChordGivesThePreviousOneBackStoredRegisteredAndTold)
{
    const auto ticket = change(area, ctrlK);
    // The table now holds Ctrl+K for the area, but the action is missing from the registered set,
    // which is what marks the chord as refused.
    registerAllBut({area});
    PendingRebind::restore();
    EXPECT_EQ(PendingRebind::take(area, ticket.generation), Outcome::reverted(shippedArea));
    EXPECT_EQ(stored(area), shippedArea);
    EXPECT_EQ(unregisters, 1);
    EXPECT_EQ(registers, 1);
    EXPECT_EQ(restoredNotices, 1);
}

TEST_F(PendingRebindTest, SeveralFailuresAreSettledInRegistrationOrder)
{
    // Two failed changes that both want Ctrl+A back: the first in order gets it, the second none.
    writeSettings({{"hotkeys", QJsonObject{{"overlay.window", QJsonObject{{"keyCode", 0}, {"modifiers", 0x1000}}}}}});
    const auto windowTicket = change(window_, ctrlB);
    // Begun directly so that Ctrl+A can be given as the previous chord; change() would have passed
    // what the table held for the area.
    const auto areaTicket = PendingRebind::begin(area, ctrlK, ctrlA);
    auto table = Preferences::hotkeys();
    // The table must hold the chord that was begun, or the change would count as superseded
    // instead of failed.
    table[area] = ctrlK;
    Preferences::setHotkeys(table);
    registerAllBut({area, window_});
    PendingRebind::restore();
    // The window change was begun first, yet the area gets Ctrl+A: the order is that of the
    // actions, not of the begin calls.
    EXPECT_EQ(PendingRebind::take(area, areaTicket.generation), Outcome::reverted(ctrlA));
    EXPECT_EQ(PendingRebind::take(window_, windowTicket.generation), Outcome::reverted(Chord::none()));
    EXPECT_EQ(stored(area), ctrlA);
    EXPECT_EQ(stored(window_), Chord::none());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: cannot restore Ctrl+A for WINDOW, another action holds it")), 1);
    // Both reverts share a single new registration.
    EXPECT_EQ(registers, 1);
}

TEST_F(PendingRebindTest, PreviousChordAnotherActionTookMeanwhileLeavesNone)
{
    const auto areaTicket = change(area, ctrlK);
    // The screen action takes the chord the area had, and registers it.
    const auto screenTicket = change(screen, shippedArea);
    registerAllBut({area});
    PendingRebind::restore();
    EXPECT_EQ(PendingRebind::take(screen, screenTicket.generation), Outcome::confirmed());
    // Ctrl+Shift+2 now belongs to the confirmed screen action, so the area ends with a cleared
    // entry instead of two actions sharing a chord.
    EXPECT_EQ(PendingRebind::take(area, areaTicket.generation), Outcome::reverted(Chord::none()));
    EXPECT_EQ(stored(area), Chord::none());
    EXPECT_EQ(stored(screen), shippedArea);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: cannot restore Ctrl+Shift+2 for AREA, another action holds it")), 1);
}

TEST_F(PendingRebindTest, ActionThatHadNoEntryLosesItsEntryAndOneThatHadNoneKeepsNone)
{
    // reopenLast ships without a chord; window had been cleared.
    writeSettings({{"hotkeys", QJsonObject{{"overlay.window", QJsonObject{{"keyCode", 4294967295.0}, {"modifiers", 0}}}}}});
    const auto reopenTicket = change(reopen, ctrlK);
    const auto windowTicket = change(window_, ctrlB);
    registerAllBut({reopen, window_});
    PendingRebind::restore();
    // Reverting to nullopt removes the entry, while reverting to none() keeps a cleared one; the
    // stored values below show the difference.
    EXPECT_EQ(PendingRebind::take(reopen, reopenTicket.generation), Outcome::reverted(std::nullopt));
    EXPECT_EQ(PendingRebind::take(window_, windowTicket.generation), Outcome::reverted(Chord::none()));
    EXPECT_EQ(stored(reopen), std::nullopt);
    EXPECT_EQ(stored(window_), Chord::none());
}

TEST_F(PendingRebindTest, ChainedChangesRevertToTheChordBeforeTheFirst)
{
    const auto first = change(area, ctrlA);
    const auto second = change(area, ctrlK); // before the first settled
    registerAllBut({area});
    PendingRebind::restore();
    EXPECT_EQ(PendingRebind::take(area, first.generation), std::nullopt);
    // The second change was begun with Ctrl+A as its previous chord, but that one was never
    // confirmed, so the revert goes back past it to the shipped chord.
    EXPECT_EQ(PendingRebind::take(area, second.generation), Outcome::reverted(shippedArea));
    EXPECT_EQ(stored(area), shippedArea);
}

TEST_F(PendingRebindTest, ChangeWhoseChordWasReplacedDuringTheWaitIsSuperseded)
{
    const auto ticket = change(area, ctrlK);
    // Reset to the defaults meanwhile.
    Preferences::setHotkeys({{area, shippedArea}, {window_, shippedWindow}});
    // Taken after the reset, so the comparison below shows that restore() itself writes nothing.
    const QByteArray before = settingsBytes();
    registerAllBut({});
    PendingRebind::restore();
    EXPECT_EQ(PendingRebind::take(area, ticket.generation), std::nullopt);
    EXPECT_EQ(settingsBytes(), before);
    EXPECT_EQ(registers, 0);
    EXPECT_FALSE(PendingRebind::hasPending());
}

TEST_F(PendingRebindTest, NothingPendingDoesNothing)
{
    // An empty set would look like a refusal of every chord if restore() did not go by the pending
    // changes.
    registered.clear(); // nothing registered at all
    PendingRebind::restore();
    EXPECT_TRUE(settingsBytes().isEmpty());
    EXPECT_EQ(unregisters + registers + restoredNotices, 0);
}

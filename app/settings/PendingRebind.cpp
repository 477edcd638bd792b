/*
 * Keeps unsettled chord changes in one shared state and settles them against what was really
 * registered. begin files a change under a new generation, restore turns each pending change that
 * the table still holds into a recorded outcome, and take hands that outcome to the holder of the
 * matching ticket. restore works in two passes, because a chord can be put back only when all
 * chords kept by other actions are known.
 */
#include "app/settings/PendingRebind.h"

#include "app/settings/HotkeyRecorderView.h"
#include "app/settings/HotkeyRegistrations.h"
#include "platform/log/SystemLog.h"

#include <map>

namespace Kestrune::PendingRebind {
namespace {

using Chord = Preferences::StoredChord;

struct State {
    quint64 generation = 0;
    std::map<HotkeyAction, Entry> pending;
    std::map<HotkeyAction, Recorded> recorded;
};

State& state()
{
    static State shared;
    return shared;
}

// Whether an action other than `action` keeps that chord in the settlement's claims.
bool claimedByAnother(const std::map<HotkeyAction, Chord>& claimed, const HotkeyAction& action, Chord chord)
{
    for (const auto& [holder, held] : claimed) {
        if (!(holder == action) && held == chord) {
            return true;
        }
    }
    return false;
}

} // namespace

Ticket begin(const HotkeyAction& action, Chord chord, std::optional<Chord> previous)
{
    State& s = state();
    ++s.generation;
    // A chain of changes before one settlement remembers the chord in force before the first.
    if (const auto earlier = s.pending.find(action); earlier != s.pending.end() && previous
                                                     && *previous == earlier->second.chord) {
        previous = earlier->second.previous;
    }
    s.pending.insert_or_assign(action, Entry{s.generation, chord, previous});
    // An outcome of an earlier change that nobody took yet is dropped, so it cannot be read as
    // this one's.
    s.recorded.erase(action);
    return Ticket{action, s.generation};
}

std::optional<Outcome> take(const HotkeyAction& action, quint64 generation)
{
    State& s = state();
    const auto found = s.recorded.find(action);
    if (found == s.recorded.end() || found->second.generation != generation) {
        return std::nullopt;
    }
    const Outcome outcome = found->second.outcome;
    s.recorded.erase(found);
    return outcome;
}

void restore()
{
    State& s = state();
    if (s.pending.empty()) {
        return;
    }
    auto table = Preferences::hotkeys();
    const auto registered = HotkeyRegistrations::shared().registeredActions();
    std::map<HotkeyAction, Chord> claimed;
    std::map<HotkeyAction, Entry> failed;

    // An empty table skips this pass, so pending changes are then dropped without an outcome.
    if (!table.empty()) {
        for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
            const auto stored = table.find(action);
            const auto pending = s.pending.find(action);
            if (pending != s.pending.end() && stored != table.end() && stored->second == pending->second.chord) {
                if (registered.contains(action)) {
                    s.recorded.insert_or_assign(action, Recorded{pending->second.generation, Outcome::confirmed()});
                    if (!pending->second.chord.isNone()) {
                        claimed.insert_or_assign(action, pending->second.chord);
                    }
                } else {
                    failed.insert_or_assign(action, pending->second);
                }
                continue;
            }
            // No change, or the table changed during the wait: the change is superseded.
            if (stored != table.end() && !stored->second.isNone()) {
                claimed.insert_or_assign(action, stored->second);
            }
        }
    }

    // Suppose A went from X to Y and B from Z to X. If Y failed and X registered for B, B's claim
    // on X is already known here, so A ends with no chord instead of a duplicate.
    for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
        const auto change = failed.find(action);
        if (change == failed.end()) {
            continue;
        }
        const Entry& entry = change->second;
        Outcome outcome;
        if (!entry.previous) {
            table.erase(action);
            outcome = Outcome::reverted(std::nullopt);
        } else if (entry.previous->isNone()) {
            table.insert_or_assign(action, Chord::none());
            outcome = Outcome::reverted(Chord::none());
        } else if (claimedByAnother(claimed, action, *entry.previous)) {
            KestrunePlatform::SystemLog::write(u"settings", QStringLiteral("cannot restore %1 for %2, another action holds it")
                                                               .arg(HotkeyRecorderView::chordText(*entry.previous),
                                                                    action.shortLabel()));
            table.insert_or_assign(action, Chord::none());
            outcome = Outcome::reverted(Chord::none());
        } else {
            table.insert_or_assign(action, *entry.previous);
            // Claimed at once, so a failed action later in the order cannot be given the same
            // chord.
            claimed.insert_or_assign(action, *entry.previous);
            outcome = Outcome::reverted(entry.previous);
        }
        s.recorded.insert_or_assign(action, Recorded{entry.generation, outcome});
    }
    s.pending.clear();

    if (failed.empty()) {
        return;
    }
    // registerAll takes no table, so the repaired one has to be stored before the chords are
    // registered again.
    Preferences::setHotkeys(table);
    HotkeyRegistrations::shared().unregisterAll();
    HotkeyRegistrations::shared().registerAll();
    emit Notifier::shared().hotkeysRestored();
}

bool hasPending()
{
    return !state().pending.empty();
}

void resetForTesting()
{
    state().pending.clear();
    state().recorded.clear();
}

Notifier& Notifier::shared()
{
    // Never deleted, so connections to it stay valid while the application shuts down.
    static auto* notifier = new Notifier;
    return *notifier;
}

} // namespace Kestrune::PendingRebind

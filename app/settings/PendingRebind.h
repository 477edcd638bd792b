#pragma once

#include "app/common/HotkeyAction.h"
#include "app/common/Preferences.h"

#include <QObject>

#include <optional>

namespace Kestrune {

// Makes a chord change safe. The recorder stores a new chord at once, but whether the display
// gives it to us is known only once the chords are registered again (after every modifier is
// up). Each change is remembered with the chord it replaced; settling confirms the changes that
// registered and puts the previous chord back for those that did not, stores and registers the
// repaired table and says so. Every change carries a generation, so a recorder only hears the
// outcome of its own, latest change. Main thread only.
namespace PendingRebind {

struct Entry {
    quint64 generation = 0;
    Preferences::StoredChord chord;
    // The action's entry before the change; none when the table had none.
    std::optional<Preferences::StoredChord> previous;
};

struct Outcome {
    enum class Kind { confirmed, reverted };
    Kind kind = Kind::confirmed;
    // For a revert: the chord the action holds now; none when its entry was removed.
    std::optional<Preferences::StoredChord> restored;

    static Outcome confirmed() { return {}; }
    static Outcome reverted(std::optional<Preferences::StoredChord> chord) { return {Kind::reverted, chord}; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

struct Recorded {
    quint64 generation = 0;
    Outcome outcome;
};

struct Ticket {
    HotkeyAction action;
    quint64 generation = 0;
};

// Remembers a change the recorder has just stored; a change made before the last one of the
// same action settled keeps the chord that was in force before that one.
Ticket begin(const HotkeyAction& action, Preferences::StoredChord chord,
             std::optional<Preferences::StoredChord> previous);

// The settled outcome of that change, handed out once; none when the change was superseded or
// is not settled.
std::optional<Outcome> take(const HotkeyAction& action, quint64 generation);

// Settles every pending change against the centre's registrations (run after every resume).
void restore();

// Whether a change waits to be settled.
bool hasPending();

// Forgets the pending and the recorded changes; the generations go on counting (tests).
void resetForTesting();

// Tells that a settlement put chords back (`KestruneHotkeysRestored`): idle recorders redraw.
class Notifier final : public QObject {
    Q_OBJECT

public:
    static Notifier& shared();

signals:
    void hotkeysRestored();
};

} // namespace PendingRebind
} // namespace Kestrune

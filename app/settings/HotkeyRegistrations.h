#pragma once

#include "app/common/HotkeyAction.h"

#include <functional>
#include <set>

namespace Kestrune {

// The hot-key centre as the shortcut recorder and the rebinds reach it. The centre belongs to the
// shell, which installs these at start-up; until then nothing is registered and nothing is
// suspended. Main thread only.
struct HotkeyRegistrations {
    // Whether the global chords are withdrawn while a recorder listens.
    std::function<bool()> suspendedForRecording;
    // Withdraws every chord and keeps them withdrawn (logged); does nothing when already done.
    std::function<void()> suspendForRecording;
    // Lifts the suspension and registers every chord again (logged); does nothing unless
    // suspended.
    std::function<void()> resumeFromRecording;
    std::function<void()> unregisterAll;
    std::function<void()> registerAll;
    // The actions that hold a registration with the display now.
    std::function<std::set<HotkeyAction>()> registeredActions;

    HotkeyRegistrations();
    static HotkeyRegistrations& shared();
};

} // namespace Kestrune

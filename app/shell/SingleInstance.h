#pragma once

#include <QString>

namespace Kestrune {

// One Kestrune per user and display: a lock on a file in the private runtime folder, held by an
// open descriptor for the life of the process (the kernel drops it when the process ends, however
// it ends, so a crash never leaves a stale lock).
namespace SingleInstance {

enum class Claim {
    claimed,        // this process is the one instance on its display
    alreadyRunning, // another live process holds the display's lock
    unavailable,    // no lock could be taken (logged); the process runs without one
};

// Takes the lock of `display` (as in $DISPLAY; the screen number is ignored). Call once.
Claim claim(const QString& display);

} // namespace SingleInstance
} // namespace Kestrune

#pragma once

#include <QtGlobal>

namespace KestrunePlatform {

// Tells input made while this process was stopped (SIGSTOP, a shell's job control) from input made
// while one of its threads was merely busy, so that a click the user made while nothing of
// Kestrune ran is never acted on once it runs again.
//
// While a watch is held, a thread of its own wakes every few milliseconds. A stopped process stops
// every thread, so a wake that comes far later than it was due marks a stop, from its last wake to
// that one; a busy interface thread leaves it waking on time, and the time it waited for a
// processor (a machine kept busy by other work) is not counted as late. An event is placed on the same
// monotonic clock by the X server's time stamped on it, against the server's clock read on a
// connection of the watch's own (a property change is stamped between the request and its
// event). A stop shorter than `shortestStopMilliseconds` is not told; without a display nothing is.
// Any thread.
class StoppedInput {
public:
    static constexpr int shortestStopMilliseconds = 250;

    // Keeps the watch going for as long as it lives; cheap to hold several.
    class Watch {
    public:
        Watch();
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
    };

    // Whether an event the X server stamped with `serverTime` (milliseconds, wrapping) was made while
    // this process was stopped, as far as a watch held at that time saw. Right after a stop it
    // waits a moment (a tenth of a second at most) for the watch's thread to have seen it.
    static bool madeWhileStopped(quint32 serverTime);
};

} // namespace KestrunePlatform

#pragma once

#include <QPoint>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace KestrunePlatform {

// Holds the primary (left) button for a short while, before any window of ours can take it: a
// passive button grab on the root window (any modifiers, the pointer frozen at each press) over a
// connection and thread of its own. Every press is handed to the handler, which decides at once:
// swallowed presses stay with the grab, with the drags and the release that follow them; passed
// presses are replayed to the window beneath as if nothing had looked. Stopping ungrabs at once,
// so the pointer is never left frozen.
class PrimaryButtonGrab {
public:
    enum class Kind { press, drag, release };
    struct Event {
        Kind kind = Kind::press;
        // The X server's time of the event, in milliseconds.
        quint64 time = 0;
        // Global, in the X screen's pixels.
        QPoint point;
    };
    // Runs on the grab's own thread. For a press, true swallows it and false passes it on; the
    // answer for drags and releases (which only follow a swallowed press) is not used.
    using Handler = std::function<bool(const Event&)>;

    // None when there is no X display or another client already grabs the button on the root
    // window.
    static std::unique_ptr<PrimaryButtonGrab> create(Handler handler);

    virtual ~PrimaryButtonGrab() = default;

    // Ends the grab without waiting; callable from any thread, the handler's own included. The
    // destructor waits for the thread, so it must not run on it.
    virtual void stop() = 0;
    // The X server's time now (milliseconds), read on the grab's connection, so that it comes after
    // every event the grab has been sent so far. Any thread but the grab's own.
    virtual quint64 serverTime() = 0;
};

} // namespace KestrunePlatform

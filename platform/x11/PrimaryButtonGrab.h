#pragma once

#include <QPoint>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace KestrunePlatform {

// Holds the primary (left) button for a short while, before any window of ours can take it: a
// passive, asynchronous button grab on the root window (any modifiers) over a connection and
// thread of its own. The server never freezes the pointer for it, so a stopped or hung process
// holding it leaves the desktop's pointer and keyboard running (a press then stays with the grab
// until its release). Every press is handed to the handler, which decides at once: swallowed
// presses stay with the grab, with the drags and the release that follow them. A press already
// taken cannot be given back to the window beneath, so a passed press ends the grab: that press is
// lost, and its drags and release and every later press reach their windows as usual. Stopping
// ungrabs at once.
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
    // Runs on the grab's own thread. For a press, true swallows it and false lets go of the grab
    // (see above); the answer for drags and releases (which only follow a swallowed press) is not
    // used.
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

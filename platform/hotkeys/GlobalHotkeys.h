#pragma once

#include "platform/hotkeys/KeyChord.h"
#include "platform/x11/PrimaryButtonGrab.h"

#include <QObject>
#include <QtGlobal>

#include <memory>

namespace KestrunePlatform {

// The desktop's global hot-key service: chords registered under an identifier fire `pressed`
// with that identifier whichever application is in front. Main thread only.
class GlobalHotkeys : public QObject {
    Q_OBJECT

public:
    // Statuses of grab and ungrab: 0 for success, an X11 error code (10, BadAccess, when another
    // client holds the chord) or one of these.
    static constexpr int statusNoSuchKey = -1;    // no key of the keyboard carries the symbol
    static constexpr int statusNoConnection = -2; // the display cannot be reached
    static constexpr int statusUnknownIdentifier = -3;
    static constexpr int statusIdentifierInUse = -4;

    using QObject::QObject;
    ~GlobalHotkeys() override = default;

    // Whether the service reached the display; grabs fail with statusNoConnection otherwise.
    virtual bool ready() const = 0;

    // Takes the chord system-wide under the identifier, whatever the state of Caps Lock and Num
    // Lock. On failure nothing stays taken.
    virtual int grab(quint32 identifier, KeyChord chord) = 0;
    // Gives the chord of that identifier back.
    virtual int ungrab(quint32 identifier) = 0;
    // Marks the chord of that identifier as one whose press opens what takes the primary button
    // next (the capture overlay), or unmarks it. A marked chord's press makes the service hold the
    // pointer for a moment, so that a press made straight after it waits for what the chord opens
    // (see takeHeldPointer). Kept across ungrab and grab of the identifier.
    virtual void setHoldsPointer(quint32 identifier, bool holds) = 0;

    // The X11 implementation on the display named by DISPLAY; its connection is its own, so its
    // grabs and key events never mix with Qt's. Chords never freeze the keyboard: nothing the
    // service does, nor a stopped or hung process, ever holds the desktop's typing. The press of a
    // chord marked with setHoldsPointer freezes the pointer (its events wait in the server) until
    // the service's own thread reads it or the chord's key is let go, whichever comes first; that
    // thread takes an asynchronous grab of the pointer there and then, lets the waiting events go
    // on to it, and keeps the primary button's presses,
    // drags and releases for takeHeldPointer; the grab is let go once the handlers of `pressed`
    // have run without taking it, and one second after the press when nothing took it and no
    // press came in that second. A press is kept only when made within that second (by the
    // server's clock) and read promptly (not sat unread while the process was stopped); a kept
    // press keeps the pointer held for what takes it, ten seconds at most. Any other press is
    // dropped and lets the pointer go.
    static std::unique_ptr<GlobalHotkeys> createX11(QObject* parent = nullptr);

    // Takes over the pointer held since a marked chord's press, when one is held and not yet taken:
    // the handler is first given what was pressed, dragged and released on the primary button
    // since that press, in order, then every later such event, on the service's thread. A press
    // the handler does not swallow ends the hold, and is lost (the grab is asynchronous, so it
    // cannot be replayed to the window beneath). Ending the hold (stop, or destroying the grab)
    // lets the pointer go. Main thread only; none when nothing is held.
    static std::unique_ptr<PrimaryButtonGrab> takeHeldPointer(PrimaryButtonGrab::Handler handler);

signals:
    void pressed(quint32 identifier);
};

} // namespace KestrunePlatform

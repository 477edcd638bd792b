#pragma once

#include "platform/hotkeys/KeyChord.h"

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

    // The X11 implementation on the display named by DISPLAY; its connection is its own, so its
    // grabs and key events never mix with Qt's. A chord's press holds the keyboard and pointer
    // input made after it until the handlers of `pressed` have run (or, at the latest, a moment
    // later), so that what the chord opens can take that input first.
    static std::unique_ptr<GlobalHotkeys> createX11(QObject* parent = nullptr);

    // Lets the input held since a chord's press go on now, for a handler that is ready for it
    // before it returns. Main thread only; does nothing when nothing is held.
    static void releaseHeldInput();

signals:
    void pressed(quint32 identifier);
};

} // namespace KestrunePlatform

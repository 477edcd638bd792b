#pragma once

#include "app/common/HotkeyAction.h"
#include "app/common/Preferences.h"
#include "platform/hotkeys/GlobalHotkeys.h"

#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace Kestrune {

// Registers the stored chords of the actions as global hot keys, maps presses back to actions
// and hands each to one handler (the tray item's dispatcher). Withdraws every chord while a
// shortcut recorder is armed. Main thread only.
class HotkeyCenter {
public:
    using Handler = std::function<void(const HotkeyAction&)>;
    using ServiceFactory = std::function<std::unique_ptr<KestrunePlatform::GlobalHotkeys>()>;

    // The signature of every registration of this application: "KSTR", first character in the
    // most significant byte.
    static constexpr quint32 signature = (quint32('K') << 24) | (quint32('S') << 16) | (quint32('T') << 8) | 'R';

    // `makeService` creates the hot-key service when the event handler is installed; by default
    // the X11 one.
    explicit HotkeyCenter(ServiceFactory makeService = {});
    ~HotkeyCenter();

    static HotkeyCenter& shared();

    // Runs on the interface thread at every pressed hot key, before its action; none by default.
    // Tests set it (before the first press) to keep the interface thread busy at that moment for
    // as long as they need; none clears it.
    static void setBeforeDispatch(std::function<void()> hook);

    // Swaps in the handler; on the first successful call also settles the stored chords, installs
    // the event handler and registers every chord. Gives the registered actions.
    std::set<HotkeyAction> start(Handler handler);
    void registerAll();
    void unregisterAll();
    void registerAction(const HotkeyAction& action, Preferences::StoredChord chord);
    bool installEventHandler();
    // A pressed hot key's identifier pair.
    void dispatch(quint32 pressedSignature, quint32 identifier);
    // Gives every chord back and ends the service, its thread and any pointer it holds: the quit
    // does this first, so nothing of the desktop's input stays held while it waits or after.
    void shutDown();
    void suspendForRecording();
    void resumeFromRecording();

    std::set<HotkeyAction> registeredActions() const;
    bool installed() const { return m_installed; }
    bool suspendedForRecording() const { return m_suspendedForRecording; }

private:
    bool m_installed = false;
    bool m_suspendedForRecording = false;
    bool m_shutDown = false;
    Handler m_handler;
    std::map<quint32, HotkeyAction> m_idToAction;
    std::map<HotkeyAction, quint32> m_actionToRef; // the service's reference is the identifier
    ServiceFactory m_makeService;
    std::unique_ptr<KestrunePlatform::GlobalHotkeys> m_service;
};

// Lets the shortcut recorder and the pending rebinds reach this centre (HotkeyRegistrations).
void wireHotkeyRegistrations(HotkeyCenter& center);

} // namespace Kestrune

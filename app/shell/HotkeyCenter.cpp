/*
 * Turns stored chords into grabs held by the hot-key service and turns the service's presses back
 * into actions for one handler. Starting creates the service, then registers the chords; each
 * successful grab is entered in two maps, one read by a press to find its action, the other by
 * withdrawal and by the list of registered actions. The installed, suspended and shut-down flags
 * decide whether bulk registration does anything, so they must be set or cleared before it is
 * called.
 */
#include "app/shell/HotkeyCenter.h"

#include "app/settings/HotkeyRegistrations.h"
#include "app/shell/ShellSeams.h"
#include "platform/log/SystemLog.h"

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"shell", message);
}

// Whether the action's press opens the capture overlay (the recording ones do when idle).
bool opensOverlay(const HotkeyAction& action)
{
    switch (action.kind()) {
    case HotkeyAction::Case::overlay:
    case HotkeyAction::Case::copyText:
    case HotkeyAction::Case::record:
    case HotkeyAction::Case::recordGIF:
        return true;
    case HotkeyAction::Case::openFile:
    case HotkeyAction::Case::openClipboard:
    case HotkeyAction::Case::activeWindow:
    case HotkeyAction::Case::repeatArea:
    case HotkeyAction::Case::delayedCapture:
    case HotkeyAction::Case::reopenLast:
        break;
    }
    return false;
}

std::function<void()>& beforeDispatchHook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

void HotkeyCenter::setBeforeDispatch(std::function<void()> hook)
{
    beforeDispatchHook() = std::move(hook);
}

HotkeyCenter::HotkeyCenter(ServiceFactory makeService)
    : m_makeService(makeService ? std::move(makeService)
                                : ServiceFactory([] { return KestrunePlatform::GlobalHotkeys::createX11(); }))
{
}

HotkeyCenter::~HotkeyCenter() = default;

HotkeyCenter& HotkeyCenter::shared()
{
    // Allocated once and never deleted, so no destructor runs at process exit; the grabs are given
    // back by shutDown() instead.
    static auto* center = new HotkeyCenter;
    return *center;
}

std::set<HotkeyAction> HotkeyCenter::start(Handler handler)
{
    // The handler is replaced even when the centre is already installed or the install below
    // fails.
    m_handler = std::move(handler);
    if (!m_installed && !m_shutDown) {
        Preferences::settleHotkeys();
        if (!installEventHandler()) {
            // m_installed stays false here, so a later start() tries the install again.
            return {};
        }
        // Must precede registerAll(), which returns at once while this is false.
        m_installed = true;
        registerAll();
    }
    return registeredActions();
}

bool HotkeyCenter::installEventHandler()
{
    auto service = m_makeService();
    if (!service || !service->ready()) {
        log(QStringLiteral("hotkey event handler install failed (status %1)")
                .arg(KestrunePlatform::GlobalHotkeys::statusNoConnection));
        return false;
    }
    m_service = std::move(service);
    // The service is also the connection's context object, so destroying it ends the connection.
    QObject::connect(m_service.get(), &KestrunePlatform::GlobalHotkeys::pressed, m_service.get(),
                     [this](quint32 identifier) { dispatch(signature, identifier); });
    return true;
}

void HotkeyCenter::registerAll()
{
    // During a suspension nothing is grabbed; resumeFromRecording() calls this again and picks up
    // chords changed meanwhile.
    if (!m_installed || m_suspendedForRecording || m_shutDown) {
        return;
    }
    const auto chords = Preferences::hotkeys();
    for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
        const auto found = chords.find(action);
        if (found == chords.end() || found->second.isNone()) {
            continue;
        }
        if (const auto holder = shellSeams().shortcuts.conflictHolder(found->second)) {
            log(QStringLiteral("stored hotkey for %1 is now reserved by %2, not registered")
                    .arg(action.description(), *holder));
            continue;
        }
        registerAction(action, found->second);
    }
}

void HotkeyCenter::registerAction(const HotkeyAction& action, Preferences::StoredChord chord)
{
    int status = KestrunePlatform::GlobalHotkeys::statusNoConnection;
    if (m_service) {
        const auto keyChord = KestrunePlatform::StoredKeyCodes::chord(chord.keyCode, chord.modifiers);
        // The chords that open the overlay hold the pointer from their press until it takes it.
        m_service->setHoldsPointer(action.hotKeyIdentifier(), opensOverlay(action));
        // A stored chord that maps to no key is never grabbed and takes the failure path below
        // with statusNoSuchKey.
        status = keyChord ? m_service->grab(action.hotKeyIdentifier(), *keyChord)
                          : KestrunePlatform::GlobalHotkeys::statusNoSuchKey;
    }
    if (status != 0) {
        log(QStringLiteral("hotkey registration failed for %1 (status %2)").arg(action.description()).arg(status));
        return;
    }
    // Both maps are filled only after a successful grab, so a refused chord is missing from
    // registeredActions().
    m_idToAction.insert_or_assign(action.hotKeyIdentifier(), action);
    m_actionToRef.insert_or_assign(action, action.hotKeyIdentifier());
}

void HotkeyCenter::unregisterAll()
{
    for (const auto& [action, reference] : m_actionToRef) {
        // A failed ungrab is only logged: the maps are emptied regardless, and dispatch() then
        // ignores a press that still arrives for that identifier.
        const int status = m_service ? m_service->ungrab(reference) : KestrunePlatform::GlobalHotkeys::statusNoConnection;
        if (status != 0) {
            log(QStringLiteral("hotkey unregister failed for %1 (status %2)").arg(action.description()).arg(status));
        }
    }
    m_actionToRef.clear();
    m_idToAction.clear();
}

void HotkeyCenter::shutDown()
{
    // The chords go first because ungrabbing needs the service. The flag is final: nothing clears
    // it, so later calls to start() or registerAll() grab nothing.
    unregisterAll();
    m_service.reset();
    m_shutDown = true;
}

void HotkeyCenter::dispatch(quint32 pressedSignature, quint32 identifier)
{
    if (pressedSignature != signature) {
        return;
    }
    const auto found = m_idToAction.find(identifier);
    if (found == m_idToAction.end()) {
        return;
    }
    // The handler may register or unregister chords: keep the action out of the table.
    const HotkeyAction action = found->second;
    if (const std::function<void()>& hook = beforeDispatchHook()) {
        hook();
    }
    if (m_handler) {
        m_handler(action);
    }
}

void HotkeyCenter::suspendForRecording()
{
    if (m_suspendedForRecording) {
        return;
    }
    m_suspendedForRecording = true;
    unregisterAll();
    log(QStringLiteral("hotkeys suspended for recording"));
}

void HotkeyCenter::resumeFromRecording()
{
    if (!m_suspendedForRecording) {
        return;
    }
    m_suspendedForRecording = false;
    // Clears whatever registerAction() added directly during the suspension, so registerAll()
    // starts from empty maps.
    unregisterAll();
    registerAll();
    log(QStringLiteral("hotkeys resumed from recording"));
}

std::set<HotkeyAction> HotkeyCenter::registeredActions() const
{
    std::set<HotkeyAction> actions;
    for (const auto& [action, reference] : m_actionToRef) {
        actions.insert(action);
    }
    return actions;
}

void wireHotkeyRegistrations(HotkeyCenter& center)
{
    HotkeyRegistrations& registrations = HotkeyRegistrations::shared();
    // These closures hold the centre by reference and stay in a shared object, so the centre must
    // outlive their last use.
    registrations.suspendedForRecording = [&center] { return center.suspendedForRecording(); };
    registrations.suspendForRecording = [&center] { center.suspendForRecording(); };
    registrations.resumeFromRecording = [&center] { center.resumeFromRecording(); };
    registrations.unregisterAll = [&center] { center.unregisterAll(); };
    registrations.registerAll = [&center] { center.registerAll(); };
    registrations.registeredActions = [&center] { return center.registeredActions(); };
}

} // namespace Kestrune

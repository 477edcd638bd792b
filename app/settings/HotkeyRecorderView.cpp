/*
 * Shows the shortcut of one action on a small plate and records a new one when pressed. Arming
 * withdraws the application's hotkeys and puts a filter on the whole application, which hands key
 * presses to listen(); a key then commits, clears, cancels or leaves a hint while listening goes
 * on. However recording ends, resumeHotkeys() takes the filter away and brings the hotkeys back,
 * waiting first until no modifier is held. The armed recorder and the one waiting resume are
 * shared by the process, so recorders take turns. Painting and accessibility both take their words
 * from describe().
 */
#include "app/settings/HotkeyRecorderView.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"
#include "app/settings/HotkeyRegistrations.h"
#include "app/settings/PendingRebind.h"
#include "platform/hotkeys/KeyChord.h"
#include "platform/log/SystemLog.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace Kestrune {

using Chord = Preferences::StoredChord;

namespace {

constexpr quint32 keyBackspace = 51;   // Backspace, "Delete" in the stored codes
constexpr quint32 keyDelete = 117;     // Forward Delete
constexpr quint32 keyEscape = 53;
constexpr quint32 chordModifiers = Chord::control | Chord::option | Chord::shift | Chord::command;

const QString separator = QStringLiteral(" \u00B7 ");

// Names shown for keys whose symbol says little or nothing.
constexpr std::array<std::pair<quint32, const char*>, 31> specialNames{{
    {36, "\u21A9"},  {48, "\u21E5"},  {49, "SPACE"}, {123, "\u2190"}, {124, "\u2192"}, {125, "\u2193"},
    {126, "\u2191"}, {115, "HOME"},   {119, "END"},  {116, "PGUP"},   {121, "PGDN"},   {122, "F1"},
    {120, "F2"},     {99, "F3"},      {118, "F4"},   {96, "F5"},      {97, "F6"},      {98, "F7"},
    {100, "F8"},     {101, "F9"},     {109, "F10"},  {103, "F11"},    {111, "F12"},
    // Print has F13's code (see the table of stored key codes).
    {105, "PRINT"},  {107, "F14"},    {113, "F15"},  {106, "F16"},    {64, "F17"},     {79, "F18"},
    {80, "F19"},     {90, "F20"},
}};

// The application's own in-window chords (Ctrl+comma for Settings, the editor's and pins'
// Ctrl+W, Z, Shift+Z, X, C, V, A, 0, =, Shift+=, -, Shift+-).
constexpr std::array<Chord, 13> ownChords{{
    {43, Chord::control},
    {13, Chord::control},
    {6, Chord::control},
    {6, Chord::shift | Chord::control},
    {7, Chord::control},
    {8, Chord::control},
    {9, Chord::control},
    {0, Chord::control},
    {29, Chord::control},
    {24, Chord::control},
    {24, Chord::shift | Chord::control},
    {27, Chord::control},
    {27, Chord::shift | Chord::control},
}};

// The same code as 105, PRINT, in specialNames.
constexpr quint32 printKey = 0x69;

// GNOME's screenshot keys: Print, Shift+Print and Alt+Print, each also with Ctrl (to the
// clipboard).
constexpr std::array<quint32, 6> systemPrintModifiers{
    0, Chord::shift, Chord::option, Chord::control, Chord::control | Chord::shift, Chord::control | Chord::option,
};

// KDE's Spectacle: Super+Print (active window), Super+Shift+Print (region) and Super+Ctrl+Print
// (window under the pointer).
const QString otherScreenshotTool = QStringLiteral("SPECTACLE");
constexpr std::array<quint32, 3> otherToolPrintModifiers{
    Chord::command, Chord::command | Chord::shift, Chord::command | Chord::control,
};

// Whether the desktop the session runs is `name` ("GNOME", "KDE"); the variable may name several.
bool desktopIs(QLatin1StringView name)
{
    // A value such as ubuntu:GNOME matches GNOME through its second part; an unset variable gives
    // no parts and matches nothing.
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return std::ranges::any_of(desktops, [name](const QString& desktop) { return desktop.compare(name, Qt::CaseInsensitive) == 0; });
}

// What a listening recorder says about a key it cannot take, drawn and spoken; it goes on listening.
struct Hint {
    // Also the key by which describe() finds the spoken form: the state stores only the drawn
    // text, so the drawn texts of the hints must differ from each other.
    const char* drawn;
    const char* spoken;
};
struct Hints {
    Hint needsModifier;
    Hint unusableKey;
};
constexpr Hints hints{
    {"ADD CTRL, ALT OR SUPER", "recording, a shortcut needs Ctrl, Alt or Super"},
    {"KEY CANNOT BE USED", "recording, this key cannot be used"},
};

// Whether a key is a modifier (or a lock), which only begins a chord.
bool isModifierKey(const QKeyEvent& event)
{
    static constexpr std::array<int, 12> modifiers{
        Qt::Key_Shift,   Qt::Key_Control, Qt::Key_Meta,    Qt::Key_Alt,     Qt::Key_AltGr,       Qt::Key_Super_L,
        Qt::Key_Super_R, Qt::Key_Hyper_L, Qt::Key_Hyper_R, Qt::Key_CapsLock, Qt::Key_NumLock,    Qt::Key_Mode_switch,
    };
    if (std::ranges::find(modifiers, event.key()) != modifiers.end()) {
        return true;
    }
    // Qt may report some other key for a modifier the layout has remapped, so the symbol behind
    // the scan code is asked as well. A scan code without a symbol counts as no modifier.
    const auto symbol = KestrunePlatform::KeyboardLayout::baseKeysym(event.nativeScanCode());
    // Shift_L to Hyper_R, the ISO level and group shifts and locks, Mode_switch, Num_Lock.
    return symbol
        && ((*symbol >= 0xffe1 && *symbol <= 0xffee) || (*symbol >= 0xfe01 && *symbol <= 0xfe13) || *symbol == 0xff7e
            || *symbol == 0xff7f);
}

Qt::KeyboardModifiers serverModifiers()
{
    return QGuiApplication::queryKeyboardModifiers();
}

// State of all recorders of the process.
struct Shared {
    // At most one recorder listens at a time; arm() cancels the one before it. The monitor and the
    // poll below live only as long as a resume is waiting, and clearPendingResume() drops all
    // three together.
    QPointer<HotkeyRecorderView> armed;
    std::function<void()> pendingResume;
    std::unique_ptr<QObject> modifierMonitor;
    std::unique_ptr<QTimer> modifierPoll;
    std::function<Qt::KeyboardModifiers()> modifierQuery = serverModifiers;
};

Shared& shared()
{
    static Shared state;
    return state;
}

bool modifierHeld()
{
    constexpr Qt::KeyboardModifiers held =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    // Called without a check for an empty function, which setModifierQuery() rules out by putting
    // the server query back. Caps Lock and Num Lock are not in the mask, so a lock left on does
    // not hold up the resume.
    return (shared().modifierQuery() & held) != Qt::NoModifier;
}

void clearPendingResume()
{
    // Drops the waiting step without running it. The hotkeys then stay withdrawn, so whoever calls
    // this must run a step, queue a new one or arm a recorder, which leads to one when it ends.
    Shared& s = shared();
    s.modifierMonitor.reset();
    s.modifierPoll.reset();
    s.pendingResume = nullptr;
}

// Runs the waiting resume once no modifier is held.
void resumeIfReleased()
{
    Shared& s = shared();
    if (!s.pendingResume || modifierHeld()) {
        return;
    }
    // The step is moved out and the shared state emptied before it runs, since its completion is
    // free to arm a recorder or start another wait, which clearing afterwards would wipe out.
    const std::function<void()> step = std::move(s.pendingResume);
    clearPendingResume();
    step();
}

// Watches the modifier keys of our windows; the event always passes on.
class ModifierMonitor final : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A press is worth a look too: it may be the first event after a release that happened
        // elsewhere. While a modifier is still down the look changes nothing.
        if (event->type() == QEvent::KeyRelease || event->type() == QEvent::KeyPress) {
            // After the filter returns: the event may be the one that ends the recorder's wait.
            QTimer::singleShot(0, qApp, [] { resumeIfReleased(); });
        }
        return QObject::eventFilter(watched, event);
    }
};

void pollModifiers()
{
    Shared& s = shared();
    if (!s.pendingResume) {
        return;
    }
    // The timer is single-shot, so each round that still finds a modifier held starts the next
    // one.
    if (modifierHeld()) {
        s.modifierPoll->start(HotkeyRecorderView::modifierPollMilliseconds);
        return;
    }
    resumeIfReleased();
}

class HotkeyRecorderAccessible final : public QAccessibleWidget {
public:
    explicit HotkeyRecorderAccessible(HotkeyRecorderView* view)
        : QAccessibleWidget(view, QAccessible::Button)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        const auto* view = static_cast<const HotkeyRecorderView*>(widget());
        if (t == QAccessible::Name) {
            return view->action().title() + QStringLiteral(" shortcut");
        }
        // Gives the spoken wording, not the drawn one, so a hint is read out as a sentence.
        if (t == QAccessible::Value) {
            return view->accessibleValue();
        }
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override
    {
        // Pressing is a toggle, as with the mouse: it arms an idle recorder and cancels a
        // listening one.
        if (name == pressAction()) {
            static_cast<HotkeyRecorderView*>(widget())->press();
        }
    }
};

} // namespace

// The monitors of an armed recorder: keys (consumed), clicks (passed on) and the loss of focus
// of its window or of the application. Event filters run newest first, so these see keys before
// the application's own shortcuts.
class HotkeyRecorderView::Monitor final : public QObject {
public:
    explicit Monitor(HotkeyRecorderView* view)
        : QObject(view)
        , m_view(view)
    {
        qApp->installEventFilter(this);
        // The state change reaches every listener of the application, not only events of this
        // window, so leaving for another program ends the recording even when no window event
        // does.
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive && m_view) {
                m_view->cancel();
            }
        });
    }

    // Ends the monitoring at once. The end can come from inside this object's own filter or slot
    // (a click or a deactivation that disarms the recorder), so the object itself goes only once
    // control is back in the event loop.
    void stop()
    {
        m_view = nullptr;
        qApp->removeEventFilter(this);
        deleteLater();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Between stop() and the deferred deletion the object still exists; events that reach it
        // then pass through untouched.
        if (!m_view) {
            return QObject::eventFilter(watched, event);
        }
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            // The key comes as a key press instead of triggering a shortcut.
            event->accept();
            return true;
        case QEvent::KeyPress: {
            // listen() may end the recording, and stop() then empties m_view during the call; the
            // local pointer does not depend on that member.
            QPointer<HotkeyRecorderView> view = m_view;
            view->listen(*static_cast<QKeyEvent*>(event));
            return true;
        }
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Qt delivers a click to the native window object before the widget, and this filter
            // sees both. Only the widget's event counts, as clickWhileArmed() casts its target to
            // QWidget. Other buttons, such as the middle one, leave the recorder listening.
            if (watched->isWidgetType() && (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton)) {
                m_view->clickWhileArmed(watched, *mouse);
            }
            return QObject::eventFilter(watched, event);
        }
        case QEvent::WindowDeactivate:
            // Every widget in a window is told of its deactivation; reacting to the top one alone
            // is enough, and windows other than the recorder's do not matter.
            if (watched == m_view->window()) {
                m_view->cancel();
            }
            return QObject::eventFilter(watched, event);
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    QPointer<HotkeyRecorderView> m_view;
};

HotkeyRecorderView::HotkeyRecorderView(const HotkeyAction& action, QWidget* parent)
    : QWidget(parent)
    , m_action(action)
{
    installAccessibleInterface<HotkeyRecorderView, HotkeyRecorderAccessible>();
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(action.title() + QStringLiteral(" shortcut"));
    m_noticeTimer.setSingleShot(true);
    connect(&m_noticeTimer, &QTimer::timeout, this, [this] {
        // The state may have moved on since the timer started; only a notice still on show is
        // taken down.
        if (m_state.kind == DisplayState::Kind::notice) {
            setState({});
        }
    });
    // The idle text is read from the stored table when painting, so a repaint is enough to show a
    // chord that was put back. In the other states the text does not come from the table, and
    // their end repaints anyway.
    connect(&PendingRebind::Notifier::shared(), &PendingRebind::Notifier::hotkeysRestored, this, [this] {
        if (m_state.kind == DisplayState::Kind::idle) {
            update();
        }
    });
}

HotkeyRecorderView::~HotkeyRecorderView()
{
    // A recorder that goes away while listening must not leave the chords withdrawn.
    cancel();
}

// --- names ---------------------------------------------------------------------------------------

QString HotkeyRecorderView::chordText(Chord chord)
{
    if (chord.isNone()) {
        return QStringLiteral("NONE");
    }
    // The order is fixed and does not depend on the order of the presses: key 49 with Shift and
    // Ctrl always reads Ctrl+Shift+SPACE.
    QStringList parts;
    if (chord.modifiers & Chord::control) {
        parts << QStringLiteral("Ctrl");
    }
    if (chord.modifiers & Chord::option) {
        parts << QStringLiteral("Alt");
    }
    if (chord.modifiers & Chord::shift) {
        parts << QStringLiteral("Shift");
    }
    if (chord.modifiers & Chord::command) {
        parts << QStringLiteral("Super");
    }
    parts << keyName(chord.keyCode);
    return parts.join(QLatin1Char('+'));
}

QString HotkeyRecorderView::keyName(quint32 keyCode)
{
    for (const auto& [code, name] : specialNames) {
        if (code == keyCode) {
            return QString::fromUtf8(name);
        }
    }
    // Larger codes skip the lookup and show their number, so 70000 reads KEY 70000. A code without
    // a symbol, or whose symbol has no text, falls through to the same form.
    if (keyCode <= 0xFFFF) {
        if (const auto symbol = KestrunePlatform::StoredKeyCodes::keysym(keyCode)) {
            const QString text = KestrunePlatform::StoredKeyCodes::symbolText(*symbol);
            if (!text.isEmpty()) {
                return text;
            }
        }
    }
    return QStringLiteral("KEY ") + QString::number(keyCode);
}

std::optional<QString> HotkeyRecorderView::conflictHolder(Chord chord)
{
    // Key and modifiers must both match. These chords are refused on any desktop, before the
    // desktop is looked at.
    for (const Chord& own : ownChords) {
        if (own == chord) {
            return QStringLiteral("KESTRUNE");
        }
    }
    // Elsewhere nothing holds these keys unless some client grabs them, and then the grab itself
    // is refused when the chord is registered.
    if (chord.keyCode != printKey) {
        return std::nullopt;
    }
    if (desktopIs(QLatin1StringView("GNOME")) && std::ranges::find(systemPrintModifiers, chord.modifiers) != systemPrintModifiers.end()) {
        return QStringLiteral("SYSTEM");
    }
    if (desktopIs(QLatin1StringView("KDE"))
        && std::ranges::find(otherToolPrintModifiers, chord.modifiers) != otherToolPrintModifiers.end()) {
        return otherScreenshotTool;
    }
    return std::nullopt;
}

std::optional<Chord> HotkeyRecorderView::chord(const QKeyEvent& event)
{
    // The key is found by its scan code, since event.key() changes with Shift: the key for = would
    // report + and no longer match a chord stored for =.
    const auto symbol = KestrunePlatform::KeyboardLayout::baseKeysym(event.nativeScanCode());
    const auto code = symbol ? KestrunePlatform::StoredKeyCodes::virtualKeyCode(*symbol) : std::nullopt;
    if (!code) {
        return std::nullopt;
    }
    // Only these four modifiers enter the mask; others that Qt reports, such as the keypad flag,
    // are left out so that they cannot make two equal chords differ.
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    quint32 mask = 0;
    if (modifiers & Qt::ControlModifier) {
        mask |= Chord::control;
    }
    if (modifiers & Qt::AltModifier) {
        mask |= Chord::option;
    }
    if (modifiers & Qt::ShiftModifier) {
        mask |= Chord::shift;
    }
    if (modifiers & Qt::MetaModifier) {
        mask |= Chord::command;
    }
    return Chord{*code, mask};
}

// --- shared state --------------------------------------------------------------------------------

HotkeyRecorderView* HotkeyRecorderView::armedRecorder()
{
    return shared().armed;
}

bool HotkeyRecorderView::resumePending()
{
    // True from the end of a recording until the modifiers are released and the hotkeys are back,
    // or until a recorder is armed again.
    return bool(shared().pendingResume);
}

void HotkeyRecorderView::setModifierQuery(std::function<Qt::KeyboardModifiers()> query)
{
    shared().modifierQuery = query ? std::move(query) : std::function<Qt::KeyboardModifiers()>(serverModifiers);
}

// --- listening -----------------------------------------------------------------------------------

void HotkeyRecorderView::arm()
{
    Shared& s = shared();
    // The other recorder ends first. Its cancel() either brings the hotkeys back at once or, with
    // a modifier held, leaves a step waiting.
    if (s.armed && s.armed != this) {
        s.armed->cancel();
    }
    // A step still waiting would bring the hotkeys back in the middle of this recording.
    clearPendingResume();
    s.armed = this;
    m_noticeTimer.stop();
    if (QWidget* top = window()) {
        top->raise();
        top->activateWindow();
    }
    HotkeyRegistrations& registrations = HotkeyRegistrations::shared();
    // When a waiting step was dropped just above, the hotkeys are still withdrawn from the
    // recording before, and suspending them again is skipped.
    if (!registrations.suspendedForRecording()) {
        registrations.suspendForRecording();
    }
    m_monitor = new Monitor(this);
    setState({DisplayState::Kind::armed, {}});
    log(QStringLiteral("recorder armed for ") + m_action.shortLabel());
}

void HotkeyRecorderView::cancel()
{
    // The guard lets the destructor, hiding and loss of focus call this in any state: an idle
    // recorder stays idle and a notice stays on show.
    if (m_state.kind != DisplayState::Kind::armed) {
        return;
    }
    resumeHotkeys(nullptr);
    setState({});
    log(QStringLiteral("recorder cancelled for ") + m_action.shortLabel());
}

void HotkeyRecorderView::press()
{
    if (m_state.kind == DisplayState::Kind::armed) {
        cancel();
    } else {
        arm();
    }
}

void HotkeyRecorderView::listen(QKeyEvent& event)
{
    const auto pressed = chord(event);
    if (!pressed) {
        // A modifier begins a chord; any other key the table lacks cannot be one.
        if (!isModifierKey(event)) {
            setState({DisplayState::Kind::armed, QString::fromUtf8(hints.unusableKey.drawn)});
        }
        return;
    }
    // Only the key is compared, so Ctrl+Backspace clears and Ctrl+Escape cancels as well; chords
    // with these keys cannot be recorded.
    if (pressed->keyCode == keyBackspace || pressed->keyCode == keyDelete) {
        clear();
    } else if (pressed->keyCode == keyEscape) {
        cancel();
    } else {
        commit(*pressed);
    }
}

void HotkeyRecorderView::commit(Chord chord)
{
    // This holds for function keys and Print too: F5 or Shift+F5 is turned down, Ctrl+F5 goes on.
    if ((chord.modifiers & (Chord::control | Chord::option | Chord::command)) == 0) {
        // No modifier, or Shift alone: listening goes on, saying what the chord lacks.
        setState({DisplayState::Kind::armed, QString::fromUtf8(hints.needsModifier.drawn)});
        return;
    }
    auto table = Preferences::hotkeys();
    const auto entry = table.find(m_action);
    const std::optional<Chord> previous = entry != table.end() ? std::optional<Chord>(entry->second) : std::nullopt;
    const QString label = m_action.shortLabel();

    // Pressing the chord the action already has ends the recording without a write, a rebind or a
    // call of onChanged.
    if (chord == previous.value_or(Chord::none())) {
        resumeHotkeys(nullptr);
        setState({});
        return;
    }
    // From here on a refusal leaves the stored table as it was: the hotkeys come back with the old
    // chord and a notice gives the reason.
    if (const auto holder = conflictHolder(chord)) {
        log(QStringLiteral("hotkey refused (reserved by %1) for %2").arg(*holder, label));
        resumeHotkeys(nullptr);
        showNotice(QStringLiteral("RESERVED") + separator + *holder);
        return;
    }
    // Actions without a chord are passed over, so any number of them may be unassigned, while a
    // chord belongs to one action at most.
    for (const auto& [other, held] : table) {
        if (!(other == m_action) && !held.isNone() && held == chord) {
            log(QStringLiteral("hotkey refused (already assigned to %1) for %2").arg(other.shortLabel(), label));
            resumeHotkeys(nullptr);
            showNotice(QStringLiteral("ASSIGNED") + separator + other.shortLabel());
            return;
        }
    }

    table.insert_or_assign(m_action, chord);
    Preferences::setHotkeys(table);
    // Has to come before resumeHotkeys(): with no modifier held the completion runs inside that
    // call, and a reset after it would wipe out the notice of a failed rebind.
    setState({});
    const PendingRebind::Ticket ticket = PendingRebind::begin(m_action, chord, previous);
    // The wait for the modifiers can outlast the recorder, for instance when its window closes, so
    // the completion holds it weakly and checks it before each use.
    QPointer<HotkeyRecorderView> recorder(this);
    resumeHotkeys([ticket, chord, recorder] {
        const QString name = ticket.action.shortLabel();
        // The ticket's generation tells this rebind from a later one of the same action; without
        // an outcome for it there is nothing to announce.
        const auto outcome = PendingRebind::take(ticket.action, ticket.generation);
        // Stands in for the member log(), which would need a recorder that may be gone by now.
        auto write = [](const QString& message) { KestrunePlatform::SystemLog::write(u"settings", message); };
        if (!outcome) {
            write(QStringLiteral("hotkey rebind for %1 was superseded during the wait").arg(name));
            return;
        }
        if (outcome->kind == PendingRebind::Outcome::Kind::confirmed) {
            write(QStringLiteral("hotkey rebound %1 to %2").arg(name, chordText(chord)));
            // Called only once the new chord is confirmed, not when it is stored above.
            if (recorder && recorder->onChanged) {
                recorder->onChanged();
            }
            return;
        }
        write(QStringLiteral("hotkey rebind failed hard for %1, kept %2")
                  .arg(name, chordText(outcome->restored.value_or(Chord::none()))));
        if (recorder) {
            recorder->update();
            recorder->showNotice(QStringLiteral("IN USE BY ANOTHER APP"));
        }
    });
}

void HotkeyRecorderView::clear()
{
    auto table = Preferences::hotkeys();
    // The action keeps an entry holding no chord instead of losing its entry. No rebind ticket is
    // taken, and onChanged follows at once even when the hotkeys still wait for a modifier to be
    // released.
    table.insert_or_assign(m_action, Chord::none());
    Preferences::setHotkeys(table);
    resumeHotkeys(nullptr);
    setState({});
    log(QStringLiteral("hotkey cleared for ") + m_action.shortLabel());
    if (onChanged) {
        onChanged();
    }
}

void HotkeyRecorderView::showNotice(const QString& text)
{
    setState({DisplayState::Kind::notice, text});
    // Starting a running timer begins its time anew, so a second notice gets its full span.
    m_noticeTimer.start(noticeMilliseconds);
}

void HotkeyRecorderView::setState(DisplayState state)
{
    // Compared before the state is overwritten. The repaint happens even without a change, because
    // the idle text also depends on the stored chord; the accessibility event is sent only for a
    // change and reads the value after the new state is in place.
    const bool changed = !(state == m_state);
    m_state = std::move(state);
    update();
    if (changed) {
        QAccessibleValueChangeEvent event(this, accessibleValue());
        QAccessible::updateAccessibility(&event);
    }
}

void HotkeyRecorderView::resumeHotkeys(std::function<void()> completion)
{
    // The monitor goes first, so that no key can reach listen() once the recorder is no longer the
    // armed one.
    removeMonitors();
    Shared& s = shared();
    if (s.armed == this) {
        s.armed = nullptr;
    }
    clearPendingResume();
    auto step = [completion = std::move(completion)] {
        // The centre registers again only when it was suspended; settling runs in any case.
        HotkeyRegistrations::shared().resumeFromRecording();
        PendingRebind::restore();
        if (completion) {
            completion();
        }
    };
    // The modifiers of the chord just typed are often still down here. Waiting for their release
    // keeps the hotkeys from coming back in the middle of that chord; with none held the step,
    // completion included, runs before this call returns.
    if (!modifierHeld()) {
        step();
        return;
    }
    s.pendingResume = std::move(step);
    s.modifierMonitor = std::make_unique<ModifierMonitor>();
    qApp->installEventFilter(s.modifierMonitor.get());
    // The event filter hears only keys that go to this application. The poll notices a release
    // that went to another one, and whichever of the two comes first runs the step.
    s.modifierPoll = std::make_unique<QTimer>();
    s.modifierPoll->setSingleShot(true);
    QObject::connect(s.modifierPoll.get(), &QTimer::timeout, qApp, [] { pollModifiers(); });
    s.modifierPoll->start(modifierPollMilliseconds);
}

void HotkeyRecorderView::removeMonitors()
{
    if (m_monitor) {
        // The member is emptied before stop() runs; the monitor deletes itself later, so the
        // pointer must not be used again.
        std::exchange(m_monitor, nullptr)->stop();
    }
}

void HotkeyRecorderView::clickWhileArmed(QObject* watched, QMouseEvent& event)
{
    const auto* target = static_cast<QWidget*>(watched);
    // A click in another window, a popup included, ends the recording.
    if (target->window() != window()) {
        cancel();
        return;
    }
    // The event's own position is relative to the widget that was hit, hence the way through
    // global coordinates. A click on the recorder itself changes nothing here; its release then
    // reaches press(), which cancels.
    if (!rect().contains(mapFromGlobal(event.globalPosition().toPoint()))) {
        cancel();
    }
}

Chord HotkeyRecorderView::currentChord() const
{
    // Read anew on each call, so a change made elsewhere shows with the next repaint. An action
    // without an entry counts as having no chord.
    const auto table = Preferences::hotkeys();
    const auto entry = table.find(m_action);
    return entry != table.end() ? entry->second : Chord::none();
}

void HotkeyRecorderView::log(const QString& message) const
{
    KestrunePlatform::SystemLog::write(u"settings", message);
}

// --- view behaviour ------------------------------------------------------------------------------

void HotkeyRecorderView::mousePressEvent(QMouseEvent* event)
{
    event->accept(); // the press only focuses; the release acts
}

void HotkeyRecorderView::mouseReleaseEvent(QMouseEvent* event)
{
    // Letting go outside the recorder takes the click back.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) {
        return;
    }
    press();
}

void HotkeyRecorderView::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        // After Ctrl+Return has been recorded the monitor is gone, and the repeats of the key
        // still held arrive here; without this test they would arm the recorder again.
        if (!event->isAutoRepeat()) {
            press();
        }
        event->accept();
        return;
    }
    if (key == Qt::Key_Escape && m_state.kind == DisplayState::Kind::armed) {
        cancel();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HotkeyRecorderView::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    m_focused = true;
    update();
}

void HotkeyRecorderView::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    // A window losing activation is the monitors' matter; only focus moving within it counts.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) {
        return;
    }
    m_focused = false;
    cancel();
    update();
}

void HotkeyRecorderView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Colours are resolved against this widget while painting, so a repaint is all a new palette
    // needs.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        update();
    }
}

void HotkeyRecorderView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, as when minimizing, and does not cancel
    // here; a hide by the program, such as closing the page, does.
    if (!event->spontaneous()) {
        cancel();
    }
}

// --- drawing -------------------------------------------------------------------------------------

namespace {

// The words of each state, drawn or spoken.
struct Wording {
    const char* armed;
    const char* none;
    // Ends with its own separator or space, since describe() appends the holder directly.
    const char* reservedBy;
};
constexpr Wording drawnWords{"PRESS KEYS", "NONE", "RESERVED \u00B7 "};
constexpr Wording spokenWords{"recording, press keys", "none", "reserved by "};

} // namespace

QString HotkeyRecorderView::describe(bool spoken) const
{
    const Wording& words = spoken ? spokenWords : drawnWords;
    switch (m_state.kind) {
    case DisplayState::Kind::armed:
        if (m_state.text.isEmpty()) {
            return QString::fromUtf8(words.armed);
        }
        // Finds the hint behind the stored text: KEY CANNOT BE USED is drawn as it stands and
        // spoken as "recording, this key cannot be used". Any other text is passed on unchanged.
        for (const Hint& hint : {hints.needsModifier, hints.unusableKey}) {
            if (m_state.text == QString::fromUtf8(hint.drawn)) {
                return QString::fromUtf8(spoken ? hint.spoken : hint.drawn);
            }
        }
        return m_state.text;
    case DisplayState::Kind::notice:
        return m_state.text;
    case DisplayState::Kind::idle:
        break;
    }
    const Chord current = currentChord();
    if (current.isNone()) {
        return QString::fromUtf8(words.none);
    }
    if (const auto holder = conflictHolder(current)) {
        return QString::fromUtf8(words.reservedBy) + *holder;
    }
    return chordText(current);
}

QString HotkeyRecorderView::shownText() const
{
    return describe(false);
}

QString HotkeyRecorderView::accessibleValue() const
{
    return describe(true);
}

bool HotkeyRecorderView::showsChordText() const
{
    const Chord current = currentChord();
    // True in just the case where describe() ends with chordText(). pillRect() and paintEvent()
    // both ask it, so the text is measured in the font it is drawn in; the three have to change
    // together.
    return m_state.kind == DisplayState::Kind::idle && !current.isNone() && !conflictHolder(current);
}

QRectF HotkeyRecorderView::pillRect() const
{
    const QString text = shownText();
    qreal textWidth = 0;
    if (showsChordText()) {
        textWidth = QFontMetricsF(InstrumentTheme::monoFont(11)).horizontalAdvance(text);
    } else {
        textWidth = InstrumentTheme::monoLabelTight(text, InstrumentTheme::plateText).size().width();
    }
    const QRectF bounds = rect();
    // A text 40.3 wide needs 41 + 16 = 57 and gets the minimum of 64; one of 90.2 gets 107. In a
    // widget 80 wide both limits meet and the second wins, leaving at most 74. The lower bound of
    // 0 keeps a tiny widget from giving a negative size.
    const qreal width = std::min(std::max(std::ceil(textWidth) + 16, 64.0), std::max(bounds.width() - 6, 0.0));
    const qreal height = std::max(bounds.height() - 6, 0.0);
    // Set against the right edge. The 3 pixels left free on each side hold the focus ring, which
    // lies 2 outside the plate and reaches 1 further with half its pen.
    return {bounds.right() - 3 - width, bounds.top() + (bounds.height() - height) / 2, width, height};
}

void HotkeyRecorderView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = pillRect();

    QPainterPath shape;
    shape.addRoundedRect(pill, 4, 4);
    painter.fillPath(shape, InstrumentTheme::plate);
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    // Half a pixel inwards puts the middle of the 1-pixel line on pixel centres, so it stays sharp
    // and within the plate.
    painter.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);

    const QString text = shownText();
    if (showsChordText()) {
        painter.setFont(InstrumentTheme::monoFont(11));
        painter.setPen(InstrumentTheme::plateText);
        painter.drawText(pill, Qt::AlignCenter, text);
    } else {
        // The muted colour is left for an idle recorder without a chord or with a reserved one; a
        // usable chord took the branch above.
        const QColor color = m_state.kind == DisplayState::Kind::armed    ? InstrumentTheme::optic
                           : m_state.kind == DisplayState::Kind::notice ? InstrumentTheme::plateText
                                                                         : InstrumentTheme::plateTextMuted;
        const InstrumentTheme::MonoText label = InstrumentTheme::monoLabelTight(text, color);
        const QSizeF size = label.size();
        label.draw(painter, {pill.center().x() - size.width() / 2, pill.center().y() - size.height() / 2});
    }

    if (m_focused) {
        painter.setPen(QPen(InstrumentTheme::focusRing.resolve(*this), 2));
        painter.setBrush(Qt::NoBrush);
        // The radius grows with the distance, 4 + 2 = 6, so that the ring runs parallel to the
        // plate's corners.
        painter.drawRoundedRect(pill.adjusted(-2, -2, 2, 2), 6, 6);
    }
}

} // namespace Kestrune

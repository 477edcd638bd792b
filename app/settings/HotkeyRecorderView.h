#pragma once

#include "app/common/HotkeyAction.h"
#include "app/common/Preferences.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QKeyEvent;

namespace Kestrune {

// The control with which the user gives one action a global chord. Clicked, or pressed with
// Return, Space or keypad Enter, it listens (armed): every global chord is withdrawn, the next
// key with Ctrl, Alt or Super held becomes the chord, Backspace or Delete clears it and Escape
// stops listening; another key is refused, saying why, and listening goes on. A chord the
// application or the running desktop's screenshot tool holds, or that another action has, is
// refused with a notice. An accepted one is stored at once and settled by the pending rebinds
// once the chords are registered again, which happens only when every modifier is up: one that
// another client has grabbed is refused then, and the previous chord put back. At most one recorder listens at a time. Main thread only.
//
// The same type names chords for the whole application: the tray card, the guide and the logs.
class HotkeyRecorderView final : public QWidget {
    Q_OBJECT

public:
    // What the recorder shows: the current chord (idle), "PRESS KEYS" (armed) or a notice for
    // 1.8 s. A listening recorder that was given a key it cannot take says why instead of
    // "PRESS KEYS", and listens on.
    struct DisplayState {
        enum class Kind { idle, armed, notice };
        Kind kind = Kind::idle;
        QString text; // the notice's, or why the last key was not taken
        friend bool operator==(const DisplayState&, const DisplayState&) = default;
    };

    static constexpr int noticeMilliseconds = 1800;
    static constexpr int modifierPollMilliseconds = 1000;

    explicit HotkeyRecorderView(const HotkeyAction& action, QWidget* parent = nullptr);
    ~HotkeyRecorderView() override;

    const HotkeyAction& action() const { return m_action; }
    const DisplayState& state() const { return m_state; }
    bool isFocused() const { return m_focused; }
    // Called after the chord was cleared and after a rebind was confirmed.
    std::function<void()> onChanged;

    // "Ctrl+Shift+2", "Alt+PRINT", "NONE" for the empty chord: modifiers in the order Ctrl, Alt,
    // Shift, Super, then the key's name.
    static QString chordText(Preferences::StoredChord chord);
    // "SPACE", "PGUP", "F1", arrows, else the keyboard's symbol upper-cased; "KEY <code>" when
    // there is none.
    static QString keyName(quint32 keyCode);
    // Who holds a chord already: "KESTRUNE" for the application's own in-window chords; under
    // GNOME, "SYSTEM" for its screenshot keys; under KDE, "SPECTACLE" for that tool's. Any other
    // chord is free until a grab of it fails.
    static std::optional<QString> conflictHolder(Preferences::StoredChord chord);
    // The chord of a key press: its key's first-level symbol through the table of stored key
    // codes, with Ctrl, Alt, Shift and Super as the modifiers; none for a key the table lacks.
    static std::optional<Preferences::StoredChord> chord(const QKeyEvent& event);

    // The recorder that listens now, if any.
    static HotkeyRecorderView* armedRecorder();
    // Whether chords wait to be registered again until the modifiers are up.
    static bool resumePending();
    // How the recorder learns which modifiers are held; by default it asks the display, which
    // also sees releases made while another window had the keyboard (tests replace it).
    static void setModifierQuery(std::function<Qt::KeyboardModifiers()> query);

    // Listening, as a click, a key or the accessibility press starts and ends it.
    void arm();
    void cancel();
    // The accessibility press: arms when idle, else cancels.
    void press();
    // What assistive technology reads as the value.
    QString accessibleValue() const;
    // The text shown now and the rectangle of the pill it sits in.
    QString shownText() const;
    QRectF pillRect() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class Monitor;

    void listen(QKeyEvent& event);
    void commit(Preferences::StoredChord chord);
    void clear();
    void showNotice(const QString& text);
    void setState(DisplayState state);
    void resumeHotkeys(std::function<void()> completion);
    void removeMonitors();
    void clickWhileArmed(QObject* watched, QMouseEvent& event);
    Preferences::StoredChord currentChord() const;
    // The state in words for the eye or for assistive technology.
    QString describe(bool spoken) const;
    // Idle with a chord nobody else holds: drawn in the readout face rather than as a label.
    bool showsChordText() const;
    void log(const QString& message) const;

    HotkeyAction m_action;
    DisplayState m_state;
    Monitor* m_monitor = nullptr; // a child of the view, ended through its stop()
    QTimer m_noticeTimer;
    bool m_focused = false;
};

} // namespace Kestrune

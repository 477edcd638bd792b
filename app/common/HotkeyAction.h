#pragma once

#include "app/common/Preferences.h"
#include "kit/overlay/OverlayMode.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace Kestrune {

// One of the 14 user actions, wherever it is triggered or stored: hot keys, stored chords, the
// dispatcher, the tray card's rows and the shortcut recorder.
class HotkeyAction {
public:
    enum class Case {
        overlay,
        copyText,
        openFile,
        openClipboard,
        activeWindow,
        repeatArea,
        delayedCapture,
        reopenLast,
        record,
        recordGIF,
    };

    static HotkeyAction overlay(KestruneKit::OverlayMode mode) { return HotkeyAction(Case::overlay, mode); }
    static HotkeyAction make(Case kind); // any case but overlay

    Case kind() const { return m_kind; }
    // The overlay's mode; only meaningful for Case::overlay.
    KestruneKit::OverlayMode mode() const { return m_mode; }

    // Place among all 14 actions, in declaration order (overlay actions by mode).
    int position() const;
    // The identifier of its global hot key; 0 for measure, which is never registered.
    quint32 hotKeyIdentifier() const;
    QString storageKey() const;
    std::optional<Preferences::StoredChord> shippedChord() const;
    // The settings row's label: "Capture area", ...; the delayed capture names the stored delay
    // ("Capture area in 5 seconds"), read when asked.
    QString title() const;
    // The name of the action in log lines and notices: "AREA", "COPY TEXT", ...
    QString shortLabel() const;
    // The action as log lines write it: "copyText", "overlay(KestruneKit.OverlayMode.area)".
    QString description() const;

    // All 14 actions in declaration order.
    static const std::vector<HotkeyAction>& allActions();
    // The 13 actions that can hold a global chord, in the order chords are stored, settled and
    // registered; measure is not among them.
    static const std::vector<HotkeyAction>& registrationOrder();

    friend bool operator==(const HotkeyAction& a, const HotkeyAction& b) { return a.position() == b.position(); }
    friend bool operator<(const HotkeyAction& a, const HotkeyAction& b) { return a.position() < b.position(); }

private:
    HotkeyAction(Case kind, KestruneKit::OverlayMode mode)
        : m_kind(kind)
        , m_mode(mode)
    {
    }

    Case m_kind;
    KestruneKit::OverlayMode m_mode;
};

} // namespace Kestrune

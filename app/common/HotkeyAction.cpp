/*
 * Describes the user actions through one constant table. position() turns an action's kind and
 * overlay mode into a row index, and identifiers, storage keys, shipped chords and labels are read
 * from that row. Equality and ordering rest on the same index, so the rows have to follow the
 * order of OverlayMode and then of Case. Two lists, each built on first use, give the actions by
 * declaration and by registration.
 */
#include "app/common/HotkeyAction.h"

#include "kit/core/Precondition.h"

#include <array>

namespace Kestrune {

using KestruneKit::OverlayMode;
using Chord = Preferences::StoredChord;

namespace {

constexpr quint32 controlShift = Chord::control | Chord::shift;
constexpr quint32 controlOptionShift = Chord::control | Chord::option | Chord::shift;

struct Row {
    quint32 identifier;
    const char* storageKey;
    std::optional<Chord> shipped;
    const char* title;
    const char* shortLabel;
};

// By position: the five overlay modes, then the other cases in declaration order.
constexpr std::array<Row, 14> rows{{
    {1, "overlay.area", Chord{0x13, controlShift}, "Capture area", "AREA"},
    {2, "overlay.window", Chord{0x1A, controlShift}, "Capture window", "WINDOW"},
    {3, "overlay.screen", Chord{0x1C, controlShift}, "Capture full screen", "SCREEN"},
    {4, "overlay.scroll", Chord{0x19, controlShift}, "Scrolling capture", "SCROLL"},
    {0, "overlay.measure", std::nullopt, "Measure", "MEASURE"},
    {5, "copyText", Chord{0x1D, controlShift}, "Copy text from screen", "COPY TEXT"},
    {6, "openFile", std::nullopt, "Open image file", "OPEN FILE"},
    {7, "openClipboard", std::nullopt, "Open image from clipboard", "OPEN CLIPBOARD"},
    {8, "activeWindow", Chord{0x1A, controlOptionShift}, "Capture active window", "ACTIVE WINDOW"},
    {9, "repeatArea", Chord{0x13, controlOptionShift}, "Repeat area capture", "REPEAT AREA"},
    {10, "delayedCapture", Chord{0x14, controlShift}, "Capture area in %1 seconds", "DELAYED"},
    {11, "reopenLast", std::nullopt, "Reopen last capture", "REOPEN"},
    {12, "record", Chord{0x17, controlShift}, "Record screen", "RECORD"},
    {13, "recordGIF", Chord{0x16, controlShift}, "Record GIF", "GIF"},
}};

// Has to match the number of overlay rows at the head of the table, since position() offsets the
// other kinds by it.
constexpr int overlayModeCount = 5;

} // namespace

HotkeyAction HotkeyAction::make(Case kind)
{
    KestruneKit::precondition(kind != Case::overlay, "an overlay action needs its mode");
    // The mode is only a filler for these kinds; position() ignores it, so it does not affect
    // comparisons.
    return HotkeyAction(kind, OverlayMode::area);
}

int HotkeyAction::position() const
{
    if (m_kind == Case::overlay) {
        return static_cast<int>(m_mode);
    }
    // Case::overlay has the value 0, hence the minus 1: copyText (1) lands on row 5 and recordGIF
    // (9) on row 13, the last.
    return overlayModeCount - 1 + static_cast<int>(m_kind);
}

quint32 HotkeyAction::hotKeyIdentifier() const
{
    // The index is not range-checked, so a new case or mode needs its row in the table first.
    return rows[position()].identifier;
}

QString HotkeyAction::storageKey() const
{
    return QString::fromUtf8(rows[position()].storageKey);
}

std::optional<Preferences::StoredChord> HotkeyAction::shippedChord() const
{
    return rows[position()].shipped;
}

QString HotkeyAction::title() const
{
    const QString title = QString::fromUtf8(rows[position()].title);
    // Only this title contains %1; QString::arg warns when there is no placeholder to replace.
    if (m_kind == Case::delayedCapture) {
        return title.arg(Preferences::delayedCaptureSeconds());
    }
    return title;
}

QString HotkeyAction::shortLabel() const
{
    return QString::fromUtf8(rows[position()].shortLabel);
}

QString HotkeyAction::description() const
{
    // Overlay storage keys have the form "overlay.area", which is not the form wanted here.
    if (m_kind == Case::overlay) {
        return QStringLiteral("overlay(") + KestruneKit::qualifiedName(m_mode) + QStringLiteral(")");
    }
    return storageKey(); // the other storage keys are the case names
}

const std::vector<HotkeyAction>& HotkeyAction::allActions()
{
    // Built once, on the first call; the returned reference stays valid until the program's static
    // objects are destroyed.
    static const std::vector<HotkeyAction> actions = [] {
        std::vector<HotkeyAction> all;
        for (OverlayMode mode : KestruneKit::allCases<OverlayMode>()) {
            all.push_back(overlay(mode));
        }
        // Listed by hand in the order of the enum, so that the list agrees with position(); a new
        // case has to be added here too.
        for (Case kind : {Case::copyText, Case::openFile, Case::openClipboard, Case::activeWindow, Case::repeatArea,
                          Case::delayedCapture, Case::reopenLast, Case::record, Case::recordGIF}) {
            all.push_back(make(kind));
        }
        return all;
    }();
    return actions;
}

const std::vector<HotkeyAction>& HotkeyAction::registrationOrder()
{
    // Deliberately not the order of position(): the ten actions with a shipped chord come first,
    // and the three without one (openFile, openClipboard, reopenLast) come last.
    static const std::vector<HotkeyAction> order{
        overlay(OverlayMode::area),   overlay(OverlayMode::window),  overlay(OverlayMode::screen),
        overlay(OverlayMode::scroll), make(Case::copyText),          make(Case::activeWindow),
        make(Case::repeatArea),       make(Case::delayedCapture),    make(Case::record),
        make(Case::recordGIF),        make(Case::openFile),          make(Case::openClipboard),
        make(Case::reopenLast),
    };
    return order;
}

} // namespace Kestrune

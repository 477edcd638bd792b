#pragma once

#include "kit/core/RawValue.h"

#include <QString>

#include <optional>

namespace KestruneKit {

// What the overlay lets the user pick. The order is the mode bar's.
enum class OverlayMode { area, window, screen, scroll, measure };

constexpr auto rawValueTable(OverlayMode)
{
    return std::to_array<RawValueEntry<OverlayMode>>({
        {OverlayMode::area, "area"},
        {OverlayMode::window, "window"},
        {OverlayMode::screen, "screen"},
        {OverlayMode::scroll, "scroll"},
        {OverlayMode::measure, "measure"},
    });
}

// "KestruneKit.OverlayMode.area" and so on: how a mode is written when an action carrying it is
// logged.
QString qualifiedName(OverlayMode mode);

// The key that chooses the mode: a, w, s, l, m.
QChar letter(OverlayMode mode);

// The mode whose letter the typed character is, in either case ("A" and "a" give area); none for
// any other text, including text of more than one character.
std::optional<OverlayMode> overlayModeFromLetter(const QString& character);

} // namespace KestruneKit

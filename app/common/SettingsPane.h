#pragma once

#include "kit/core/RawValue.h"

namespace Kestrune {

// The panes of the settings window; the raw value of the pane last shown is stored.
enum class SettingsPane { general, capture, recording, hotkeys, about };

constexpr auto rawValueTable(SettingsPane)
{
    return std::to_array<KestruneKit::RawValueEntry<SettingsPane>>({
        {SettingsPane::general, "general"},
        {SettingsPane::capture, "capture"},
        {SettingsPane::recording, "recording"},
        {SettingsPane::hotkeys, "hotkeys"},
        {SettingsPane::about, "about"},
    });
}

} // namespace Kestrune

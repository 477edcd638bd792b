#pragma once

namespace Kestrune {

// Hands the settings window what it needs of the shell (appearance, the updater and its
// reminder) and makes it what the shell's settings entry opens.
void wireSettingsWindow();

} // namespace Kestrune

/*
 * Connects the settings window and the shell in both directions. One closure goes into the shell's
 * seams so that its settings entry opens the window; the rest go into the shared hooks, through
 * which appearance and updates are reached.
 */
#include "app/shell/SettingsWiring.h"

#include "app/settings/SettingsHooks.h"
#include "app/settings/SettingsWindowController.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ShellSeams.h"
#include "app/shell/UpdateReminder.h"

namespace Kestrune {

void wireSettingsWindow()
{
    // Replaces the default set in the ShellSeams constructor, which only logs a line.
    shellSeams().settings.show = [] { SettingsWindowController::show(); };
    SettingsHooks& hooks = SettingsHooks::shared();
    hooks.applyAppearance = [] { AppDelegate::applyAppearance(); };
    hooks.automaticUpdateChecks = [] { return updaterController().automaticallyChecksForUpdates(); };
    // This build's updater never checks on its own; the switch reads that back.
    hooks.setAutomaticUpdateChecks = [](bool) {};
    // Constant, so this hook never reports a check as unavailable.
    hooks.canCheckForUpdates = [] { return true; };
    hooks.updateAvailable = [] { return UpdateReminder::shared().updateAvailable(); };
    hooks.checkForUpdatesNow = [] { requestUserUpdateCheck(); };
    hooks.observeUpdates = [](QObject* owner, std::function<void()> action) {
        UpdateReminder::shared().observe(owner, std::move(action));
    };
}

} // namespace Kestrune

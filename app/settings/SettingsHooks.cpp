/*
 * Holds the one shared hook table and gives each hook a do-nothing or fixed-answer default, since
 * calling an empty std::function would throw before the shell has wired it.
 */
#include "app/settings/SettingsHooks.h"


namespace Kestrune {

SettingsHooks& SettingsHooks::shared()
{
    static SettingsHooks hooks = [] {
        SettingsHooks h;
        h.applyAppearance = [] {};
        h.automaticUpdateChecks = [] { return false; };
        h.setAutomaticUpdateChecks = [](bool) {};
        h.canCheckForUpdates = [] { return true; };
        h.updateAvailable = [] { return false; };
        h.checkForUpdatesNow = [] {};
        h.observeUpdates = [](QObject*, std::function<void()>) {};
        return h;
    }();
    return hooks;
}

} // namespace Kestrune

#pragma once

#include <QObject>

#include <functional>

namespace Kestrune {

// What the settings window asks of the floor above it (the shell) and of subsystems that may not
// be in this build; the shell wires them. Unwired, the updater reports automatic checks off and
// no update, and the microphone has no default input. Main thread.
struct SettingsHooks {
    static SettingsHooks& shared();

    // Applies the stored appearance to the whole application.
    std::function<void()> applyAppearance;

    // The updater.
    std::function<bool()> automaticUpdateChecks;
    std::function<void(bool)> setAutomaticUpdateChecks;
    std::function<bool()> canCheckForUpdates;
    std::function<bool()> updateAvailable;
    // The user asked for a check now (the reminder's bookkeeping and the updater's check).
    std::function<void()> checkForUpdatesNow;
    // Runs the action after every change of the reminder's state while the owner lives.
    std::function<void(QObject* owner, std::function<void()> action)> observeUpdates;

};

} // namespace Kestrune

#pragma once

#include "app/recording/RecordingActivity.h"

#include <functional>

namespace Kestrune {

// Where the shell reaches the subsystems it drives: process-wide replaceable closures, installed
// at start-up by each subsystem that exists. Until a subsystem is wired, its closures keep their
// defaults, which report that there is nothing to act on. Main thread only.
struct ShellSeams {
    // The screen recorder.
    struct Recorder {
        std::function<RecordingActivity()> activity;
        // Its session's phase is starting, recording, stopping or converting.
        std::function<bool()> sessionBusy;
        // Acts for a quit (stops a live recording with the reason "quit", cancels a GIF or a
        // sound mix) and tells whether the recording is still being finished.
        std::function<bool()> prepareForQuit;
    } recorder;

    // Export admission and the export writer.
    struct Exports {
        // Under the admission lock: sets the quitting flag (no new export or drag-out is admitted
        // from now on) and gives the number of exports in flight.
        std::function<int()> closeAdmission;
        // Under the admission lock: the exports in flight.
        std::function<int()> inFlight;
        // The export writer's open tickets.
        std::function<int()> openTickets;
    } exports;

    // The table of running trims.
    struct Trims {
        // No new trim starts from now on.
        std::function<void()> close;
        std::function<int()> running;
        std::function<void()> cancelAll;
    } trims;

    // The drag files' folder: removes entries older than the age, after the delay, off the main
    // thread.
    struct DragFiles {
        std::function<void(int maxAgeSeconds, int delaySeconds)> sweepStaleFolders;
    } dragFiles;

    // Steps of the launch that belong to other subsystems.
    struct Launch {
        std::function<void()> applyAppearance;
        // The overlay's outcome hook and its three audio hooks.
        std::function<void()> installOverlayHooks;
        std::function<void()> presentOnboardingIfNeeded;
    } launch;

    // The settings window.
    struct Settings {
        std::function<void()> show;
    } settings;

    ShellSeams();
};

// The seams of this process.
ShellSeams& shellSeams();

} // namespace Kestrune

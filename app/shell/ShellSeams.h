#pragma once

#include "app/recording/RecordingActivity.h"
#include "app/common/Preferences.h"
#include "app/delivery/WritesInFlight.h"
#include "kit/image/CaptureRecord.h"
#include "kit/overlay/OverlayMode.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace Kestrune {

// Where the shell reaches the subsystems it drives: process-wide replaceable closures, installed
// at start-up by each subsystem that exists. Until a subsystem is wired, its closures keep their
// defaults, which report that there is nothing to act on. Main thread only.
struct ShellSeams {
    // What the caller of the overlay wants done with the user's pick.
    enum class OverlayIntent { capture, copyText, record, recordGIF };

    // The selection overlay and the delayed capture.
    struct Overlay {
        // Presents the overlay, taking over the caller's claim of the capture gate; false (the
        // gate released) when it cannot.
        std::function<bool(KestruneKit::OverlayMode, OverlayIntent)> present;
        // The quit began: a countdown is cancelled, the overlay goes with every grab it holds, a
        // scrolling capture ends with what it has and gives Escape back, and none is presented
        // again.
        std::function<void()> endForQuit;
    } overlay;

    struct DelayedCapture {
        // Arms a countdown, or cancels an armed one; claims the gate itself.
        std::function<void()> trigger;
        std::function<bool()> armed;
        // What the countdown runs when it ends: closes the card and presents the area overlay.
        std::function<bool()> onFire;
    } delayedCapture;

    // Captures that run without the overlay, and reopening captures.
    struct Captures {
        // Both take over the caller's claim of the gate.
        std::function<void()> captureActiveWindow;
        std::function<void()> repeatLastArea;
        // Refuses by itself while the gate is busy.
        std::function<void()> reopenLatestCapture;
        std::function<void(const KestruneKit::CaptureRecord&)> reopenCapture;
        // The most recent history records, newest first: the shared probe's answer, or the
        // records last known when the wait runs out first.
        std::function<void(std::chrono::milliseconds within,
                           std::function<void(std::vector<KestruneKit::CaptureRecord>)> done)>
            recentRecords;
    } captures;

    // Opening images in the editor.
    struct OpenImage {
        // Takes over the caller's claim of the gate.
        std::function<void()> openFile;
        // Claims the gate itself.
        std::function<void()> openClipboard;
    } openImage;

    // The shortcut recorder's vocabulary.
    struct Shortcuts {
        // The text a chord is shown with.
        std::function<QString(Preferences::StoredChord)> chordText;
        // Who already holds a chord, when someone does.
        std::function<std::optional<QString>(Preferences::StoredChord)> conflictHolder;
    } shortcuts;

    // The screen recorder.
    struct Recorder {
        std::function<RecordingActivity()> activity;
        std::function<void(const QString& reason)> stop;
        std::function<void(const QString& reason, int generation)> cancel;
        std::function<int()> generation;
        // Set by the tray item; the recorder calls it after every phase change.
        std::function<void()> onStateChange;
        // Its session's phase is starting, recording, stopping or converting.
        std::function<bool()> sessionBusy;
        // Acts for a quit (stops a live recording with the reason "quit", cancels a GIF or a
        // sound mix) and tells whether the recording is still being finished.
        std::function<bool()> prepareForQuit;
        // The movie of the recording being finished, when its folder has not answered for the
        // given time (a hung network or FUSE file system); none otherwise.
        std::function<std::optional<QString>(std::chrono::milliseconds)> movieInASilentFolder;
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

    // Files of the user's being written: captures' files and exports.
    struct Writes {
        std::function<std::vector<WritesInFlight::Entry>()> current;
        // Whether the folder has gone without answering for the limit (polled: each call may ask anew).
        std::function<bool(const QString& folder, std::chrono::milliseconds limit)> folderSilent;
        // Files a write elsewhere through its keeper; none while it offers none.
        std::function<std::optional<QFuture<WritesInFlight::Kept>>(quint64 id)> keepElsewhere;
    } writes;

    // The table of running trims.
    struct Trims {
        // No new trim starts from now on.
        std::function<void()> close;
        std::function<int()> running;
        std::function<void()> cancelAll;
    } trims;

    // Steps of the launch that belong to other subsystems.
    struct Launch {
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

/*
 * Fills the shell's table of closures with defaults, so that a caller can invoke a seam before its
 * subsystem has been wired. Most defaults log the request or report an idle state, while those for
 * exports, writes and chord text already call working code. The table is built on the first call
 * of shellSeams(), and wiring code then assigns over its entries.
 */
#include "app/shell/ShellSeams.h"

#include "app/capture/CaptureGate.h"
#include "app/delivery/ExportAdmission.h"
#include "app/delivery/ExportWriter.h"
#include "platform/files/FolderAnswer.h"
#include "app/settings/HotkeyRecorderView.h"
#include "platform/log/SystemLog.h"

#include <map>
#include <memory>

namespace Kestrune {

namespace {

// A subsystem that is not wired into this build: the request is logged and any claim of the
// capture gate handed over with it is given back.
void missing(const QString& what, bool releasesGate)
{
    KestrunePlatform::SystemLog::write(u"shell", QStringLiteral("%1 is not available in this build").arg(what));
    // True only for seams that take over the caller's claim. The others were handed none, so
    // releasing there could give back a claim held by someone else.
    if (releasesGate) {
        CaptureGate::release();
    }
}

// Whether a folder still answers, asked on threads of its own. Main thread.
bool folderSilent(const QString& folder, std::chrono::milliseconds limit)
{
    // Kept for the life of the process, one entry per folder path, so repeated polls ask the same
    // object. No lock guards the map.
    static std::map<QString, std::unique_ptr<KestrunePlatform::FolderAnswer>> answers;
    // Indexing inserts a null pointer for a folder not seen before, which the test below then
    // fills.
    auto& answer = answers[folder];
    if (!answer) {
        answer = std::make_unique<KestrunePlatform::FolderAnswer>(folder);
    }
    return answer->silentFor(limit);
}

} // namespace

ShellSeams::ShellSeams()
{
    overlay.present = [](KestruneKit::OverlayMode, OverlayIntent) {
        missing(QStringLiteral("the selection overlay"), true);
        return false;
    };
    overlay.endForQuit = [] {};
    delayedCapture.trigger = [] { missing(QStringLiteral("the delayed capture"), false); };
    delayedCapture.armed = [] { return false; };
    // Looks the overlay up when the countdown ends, not now: an overlay wired later is the one
    // presented, and the table is not asked for while it is still being constructed.
    delayedCapture.onFire = [] { return shellSeams().overlay.present(KestruneKit::OverlayMode::area, OverlayIntent::capture); };
    captures.captureActiveWindow = [] { missing(QStringLiteral("the active-window capture"), true); };
    captures.repeatLastArea = [] { missing(QStringLiteral("the repeat-area capture"), true); };
    captures.reopenLatestCapture = [] { missing(QStringLiteral("reopening captures"), false); };
    captures.reopenCapture = [](const KestruneKit::CaptureRecord&) { missing(QStringLiteral("reopening captures"), false); };
    captures.recentRecords = [](std::chrono::milliseconds, std::function<void(std::vector<KestruneKit::CaptureRecord>)> done) {
        // Answers at once, before the call returns, with an empty list, so a caller waiting for
        // its records is not left hanging.
        done({});
    };
    openImage.openFile = [] { missing(QStringLiteral("opening image files"), true); };
    openImage.openClipboard = [] { missing(QStringLiteral("opening clipboard images"), false); };
    shortcuts.chordText = [](Preferences::StoredChord chord) { return HotkeyRecorderView::chordText(chord); };
    shortcuts.conflictHolder = [](Preferences::StoredChord) { return std::optional<QString>(); };
    recorder.activity = [] { return RecordingActivity::idle; };
    recorder.stop = [](const QString&) {};
    recorder.cancel = [](const QString&, int) {};
    recorder.generation = [] { return 0; };
    recorder.onStateChange = [] {};
    recorder.sessionBusy = [] { return false; };
    // False tells a quit that no recording is still being finished.
    recorder.prepareForQuit = [] { return false; };
    recorder.movieInASilentFolder = [](std::chrono::milliseconds) { return std::optional<QString>(); };
    // Closing admission and reading the count of exports in flight are one call, so the number
    // returned belongs to the closed state.
    exports.closeAdmission = [] { return ExportAdmission::close(); };
    exports.inFlight = [] { return ExportAdmission::count(); };
    exports.openTickets = [] { return ExportWriter::shared().openTicketCount(); };
    writes.current = [] { return WritesInFlight::current(); };
    writes.folderSilent = folderSilent;
    writes.keepElsewhere = WritesInFlight::keepElsewhere;
    trims.close = [] {};
    trims.running = [] { return 0; };
    trims.cancelAll = [] {};
    launch.installOverlayHooks = [] {};
    launch.presentOnboardingIfNeeded = [] {};
    settings.show = [] { KestrunePlatform::SystemLog::write(u"settings", QStringLiteral("no settings window in this build")); };
}

ShellSeams& shellSeams()
{
    // Handed out by mutable reference: a closure assigned through it is what later callers run.
    static ShellSeams seams;
    return seams;
}

} // namespace Kestrune

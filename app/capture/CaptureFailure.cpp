/*
 * Shows failures to the user as modal alerts and builds the texts they carry. report() first drops
 * a failure that repeats a showing one or comes during the quit. It then lists the alert, takes
 * the capture gate or queues for it, and blocks in the presenter; at the end it unlists the alert
 * and gives back the gate if it holds it. Because the alert runs an event loop, report() can be
 * entered again before it returns, so the list may hold several alerts. The text builders touch
 * none of this state.
 */
#include "app/capture/CaptureFailure.h"

#include "app/capture/CaptureGate.h"
#include "kit/core/Precondition.h"
#include "platform/log/SystemLog.h"

#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <memory>
#include <vector>

namespace Kestrune {

using KestruneKit::ExportEncoder::Container;

namespace {

bool quittingNow = false;

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"capture", message);
}

// The alerts now on screen, oldest first.
struct ShowingAlert {
    qint64 id;
    QString title;
    QString detail;
};

std::vector<ShowingAlert>& showing()
{
    static std::vector<ShowingAlert> list;
    return list;
}

// Raised before each use, so the first alert gets id 1 and no later alert gets an earlier one's
// id. A waiter that runs late therefore cannot take another alert for its own.
qint64 alertCounter = 0;
CaptureFailure::AlertPresenter* replacementPresenter = nullptr;

bool isShowing(qint64 id)
{
    const auto& list = showing();
    return std::any_of(list.begin(), list.end(), [id](const ShowingAlert& alert) { return alert.id == id; });
}

// The alert's claim of the gate, taken as soon as the gate is free while the alert still shows.
// `holdsGate` records that this alert claimed the gate and so owes one release.
void deferClaim(qint64 id, const std::shared_ptr<bool>& holdsGate);

void claimIfStillShowing(qint64 id, const std::shared_ptr<bool>& holdsGate)
{
    // The gate keeps a waiter until the next release, which may come after the alert was closed.
    // Claiming then would leave the gate taken with nobody to give it back. An alert that already
    // holds the gate must not claim twice either, as it releases only once.
    if (!isShowing(id) || *holdsGate) {
        return;
    }
    // An alert is never ignored: it shows already and only its claim waits, so a busy gate is not
    // logged as a refused action.
    if (CaptureGate::isBusy()) {
        deferClaim(id, holdsGate); // an earlier waiter of this release took it
        return;
    }
    *holdsGate = CaptureGate::claim();
}

void deferClaim(qint64 id, const std::shared_ptr<bool>& holdsGate)
{
    // The two functions cannot call each other endlessly: this one goes on to
    // claimIfStillShowing() only with the gate free, and that one comes back here only with it
    // busy. When alerts 1 and 2 both wait, a release runs the waiter of 1, which claims; the
    // waiter of 2 then finds the gate busy and queues for the next release.
    if (!CaptureGate::isBusy()) {
        claimIfStillShowing(id, holdsGate);
        return;
    }
    CaptureGate::whenReleased([id, holdsGate] { claimIfStillShowing(id, holdsGate); });
}

QString capitalized(const QString& reason)
{
    if (reason.isEmpty()) {
        return reason;
    }
    // Changes the first character only: "the disk is full" becomes "The disk is full".
    return reason.left(1).toUpper() + reason.mid(1);
}

} // namespace

const std::optional<QIcon>& appIcon()
{
    static const std::optional<QIcon> icon = []() -> std::optional<QIcon> {
        const QIcon loaded(QStringLiteral(":/Images/AppIcon.png"));
        // A QIcon made from a file name can be non-null although the file is missing, so the sizes
        // are asked as well: an icon that loaded nothing has none.
        if (loaded.isNull() || loaded.availableSizes().isEmpty()) {
            return std::nullopt;
        }
        return loaded;
    }();
    return icon;
}

void CaptureFailure::AlertPresenter::runModal(QMessageBox& alert)
{
    // The caller waits for the answer, but the application's other windows stay usable: the
    // tray icon's card above all, which the user reaches for while an alert is up. Modal to its
    // own window hierarchy, which is the alert alone.
    alert.setWindowModality(Qt::WindowModal);
    // exec() returns only after the answer, so the alert has to be shown and brought to the front
    // before it.
    alert.show();
    alert.raise();
    alert.activateWindow();
    alert.exec();
}

void CaptureFailure::setAlertPresenter(AlertPresenter* presenter)
{
    replacementPresenter = presenter;
}

void CaptureFailure::setQuitting(bool quitting)
{
    quittingNow = quitting;
}

void CaptureFailure::report() const
{
    if (quittingNow) {
        log(QStringLiteral("not showing a failure while quitting, ") + title);
        return;
    }
    // Title and detail must both match. The same title with another detail, such as a second
    // recording in another folder, still opens its own alert on top.
    for (const ShowingAlert& alert : showing()) {
        if (alert.title == title && alert.detail == detail) {
            log(QStringLiteral("failure alert already showing this, not stacking ") + title);
            return;
        }
    }
    alertCounter = KestruneKit::checkedAdd(alertCounter, 1);
    const qint64 id = alertCounter;
    // Listed before the event loop starts, because a waiter and any nested report() look the alert
    // up here while it shows.
    showing().push_back({id, title, detail});

    // Shared with the queued waiter, which the gate may still keep after this call has returned; a
    // plain local would be gone by then.
    auto holdsGate = std::make_shared<bool>(false);
    // Tested first because claim() on a busy gate logs a refused action, and the alert is shown in
    // either case.
    if (CaptureGate::isBusy()) {
        deferClaim(id, holdsGate);
    } else {
        *holdsGate = CaptureGate::claim();
    }
    log(QStringLiteral("reporting failure, ") + title);

    QMessageBox alert;
    if (const auto& icon = appIcon()) {
        alert.setIconPixmap(icon->pixmap(64, 64));
    }
    alert.setText(title);
    alert.setInformativeText(detail);
    // The single button is added by hand with its fixed text. Being the only one, it also answers
    // Escape, and as the default button it answers Enter.
    alert.setStandardButtons(QMessageBox::NoButton);
    QPushButton* ok = alert.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert.setDefaultButton(ok);

    static AlertPresenter standardPresenter;
    (replacementPresenter != nullptr ? replacementPresenter : &standardPresenter)->runModal(alert);

    // Unlisted before the release below, which runs waiters at once: one that reports the same
    // failure again would otherwise be dropped as already showing.
    auto& list = showing();
    list.erase(std::remove_if(list.begin(), list.end(), [id](const ShowingAlert& entry) { return entry.id == id; }),
               list.end());
    // False when the gate stayed busy for as long as the alert showed. Releasing then would free a
    // gate that some other holder still counts on.
    if (*holdsGate) {
        CaptureGate::release();
    }
}

// --- texts ---------------------------------------------------------------------------------------

QString CaptureFailure::recordingFinishedDetail(const QString& reason, const QString& moviePath)
{
    // Joined with + rather than arg(), so a "%1" inside the reason or the path is left as it is.
    return capitalized(reason) + QStringLiteral(". The recording itself is finished and is at ") + moviePath
        + QStringLiteral(".");
}

QString CaptureFailure::recordingTruncatedDetail(const QString& reason, const QString& moviePath)
{
    return capitalized(reason) + QStringLiteral(". What was recorded is at ") + moviePath
        + QStringLiteral(" and plays up to its last completed second.");
}

CaptureFailure CaptureFailure::scansSkipped(bool capturesOnDisk)
{
    // Only the advice depends on this: a capture with a file can be opened from disk, while an
    // opened image just has to be opened again.
    if (capturesOnDisk) {
        return {QStringLiteral("Some captures were not checked"),
                QStringLiteral("Captures arrived faster than Kestrune could check them for sensitive content, so the "
                               "oldest were not checked at all. Open one with Open image file to check it.")};
    }
    return {QStringLiteral("Some images were not checked"),
            QStringLiteral("Images arrived faster than Kestrune could check them for sensitive content, so the oldest "
                           "were not checked at all. Open one again to check it.")};
}

CaptureFailure CaptureFailure::formatFallback(Container container)
{
    return {QStringLiteral("The capture was saved as a PNG"),
            QStringLiteral("Kestrune could not write it in the %1 format, so it was saved as a PNG in the same folder. "
                           "Choose another format in Settings.")
                .arg(KestruneKit::ExportEncoder::displayName(container))};
}

std::optional<CaptureFailure> CaptureFailure::deliveryFallback(std::optional<Container> container, bool screenResolution)
{
    // `container` is the chosen format that could not be written, and `screenResolution` says that
    // 1x could not be. Neither gives no failure, one alone gives the text for it, and both
    // together give the combined text at the end.
    if (!container && !screenResolution) {
        return std::nullopt;
    }
    if (!container) {
        return CaptureFailure{QStringLiteral("The capture was saved at screen resolution"),
                              QStringLiteral("Kestrune could not write it at 1x, so it was saved at screen resolution "
                                             "in the same folder. Choose another size in Settings.")};
    }
    if (!screenResolution) {
        return formatFallback(*container);
    }
    return CaptureFailure{QStringLiteral("The capture was saved as a PNG at screen resolution"),
                          QStringLiteral("Kestrune could not write it in the %1 format at 1x, so it was saved as a PNG "
                                         "at screen resolution in the same folder. Choose another format or size in "
                                         "Settings.")
                              .arg(KestruneKit::ExportEncoder::displayName(*container))};
}

CaptureFailure CaptureFailure::stitchedImageUnbuildable(qint64 width, qint64 height)
{
    return {QStringLiteral("Capture delivery failed"),
            QStringLiteral("Could not build an image from the stitched capture of %1x%2 pixels. Try again.")
                .arg(width)
                .arg(height)};
}

CaptureFailure CaptureFailure::recordingEndedEarly(const QString& reason, const QString& inFolderPhrase)
{
    return {QStringLiteral("The screen recording ended early"),
            capitalized(reason) + QStringLiteral(". What was recorded up to that point is saved ") + inFolderPhrase
                + QStringLiteral(".")};
}

CaptureFailure CaptureFailure::recordingSavedToDesktop(const QString& reason, const QString& folderPhrase)
{
    // Takes the bare phrase, "your Shots folder", because it follows "write it to". The
    // neighbouring builders take the form with its preposition, "in your Shots folder".
    return {QStringLiteral("The screen recording was saved to your Desktop"),
            QStringLiteral("Kestrune could not write it to ") + folderPhrase + QStringLiteral(". ")
                + capitalized(reason) + QStringLiteral(".")};
}

CaptureFailure CaptureFailure::gifNotMade(const QString& reason, const QString& inFolderPhrase)
{
    return {QStringLiteral("The GIF could not be made"),
            capitalized(reason) + QStringLiteral(". The recording is saved as a movie ") + inFolderPhrase
                + QStringLiteral(".")};
}

CaptureFailure CaptureFailure::soundNotMixed(const QString& reason, const QString& inFolderPhrase)
{
    return {QStringLiteral("The sound could not be mixed"),
            capitalized(reason) + QStringLiteral(". The recording is saved ") + inFolderPhrase
                + QStringLiteral(" with the microphone and the computer's audio on separate tracks. A video player "
                                 "plays both; a browser plays only the microphone.")};
}

CaptureFailure CaptureFailure::windowNotCaptured(const QString& errorDescription, bool screenCaptureAllowed)
{
    const QString title = QStringLiteral("That window could not be captured");
    // Without access to the screen the error's own description is left out, since trying again
    // would not help until the session is right.
    if (!screenCaptureAllowed) {
        return {title, QStringLiteral("Kestrune cannot read the screen of this display, so it cannot see it. Check "
                                      "that it runs in an X11 session, then try again.")};
    }
    // The description is put in unchanged and has to be a whole sentence with its full stop,
    // unlike the reasons above, which get their capital and full stop here.
    return {title, errorDescription + QStringLiteral(" The window may have closed. Try again.")};
}

} // namespace Kestrune

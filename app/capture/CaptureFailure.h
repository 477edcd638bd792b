#pragma once

#include "kit/image/ExportEncoder.h"

#include <QIcon>
#include <QString>

#include <optional>

class QMessageBox;

namespace Kestrune {

// The application's icon from the resource "AppIcon", loaded once; none when it is missing. The
// icon of every failure alert.
const std::optional<QIcon>& appIcon();

// A user-facing failure: the alert's title (one sentence without a final full stop) and detail.
// Every failure reaches the user through report(), the one alert path.
struct CaptureFailure {
    QString title;
    QString detail;

    friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;

    // Shows the failure as a modal alert and returns when the user closed it; at once, with a log
    // line, when an alert with the same title and detail is showing. While it shows, the alert
    // holds the capture gate: it claims it now, or at the first release at which it still shows.
    void report() const;

    // Runs an alert modally. The standard presenter runs the message box's own event loop; tests
    // put one in that answers it.
    class AlertPresenter {
    public:
        virtual ~AlertPresenter() = default;
        virtual void runModal(QMessageBox& alert);
    };
    // Replaces the presenter (none: the standard one). The caller keeps ownership.
    static void setAlertPresenter(AlertPresenter* presenter);
    // From the quit on, a failure is logged instead of shown: nothing would end a modal alert
    // opened while the quit waits or after the event loop, and the quit would wait with it.
    // Tests turn it off again.
    static void setQuitting(bool quitting);

    // The texts shared between subsystems. <Reason> is written with its first letter upper-cased.
    static QString recordingFinishedDetail(const QString& reason, const QString& moviePath);
    static QString recordingTruncatedDetail(const QString& reason, const QString& moviePath);
    static CaptureFailure scansSkipped(bool capturesOnDisk);
    static CaptureFailure formatFallback(KestruneKit::ExportEncoder::Container container);
    // None when the delivery kept both the chosen container and scale.
    static std::optional<CaptureFailure>
    deliveryFallback(std::optional<KestruneKit::ExportEncoder::Container> container, bool screenResolution);
    static CaptureFailure stitchedImageUnbuildable(qint64 width, qint64 height);
    static CaptureFailure recordingEndedEarly(const QString& reason, const QString& inFolderPhrase);
    static CaptureFailure recordingSavedToDesktop(const QString& reason, const QString& folderPhrase);
    static CaptureFailure gifNotMade(const QString& reason, const QString& inFolderPhrase);
    static CaptureFailure soundNotMixed(const QString& reason, const QString& inFolderPhrase);
    static CaptureFailure windowNotCaptured(const QString& errorDescription, bool screenCaptureAllowed);
};

} // namespace Kestrune

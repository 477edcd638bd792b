#include "app/recording/RecordingAudioControls.h"
#include "app/recording/RecordingRoute.h"
#include "app/recording/ScreenRecorder.h"
#include "app/recording/TrimsInFlight.h"
#include "app/shell/SubsystemWiring.h"

#include "app/flows/ActiveWindowCapture.h"
#include "app/flows/OverlayOutcomeRouter.h"
#include "app/flows/SingleFrameDelivery.h"
#include "app/delivery/DetectionEngineAdapter.h"
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/ImageFileDecoder.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "app/delivery/OpenedImageDelivery.h"
#include "app/editor/EditorWindowController.h"
#include "app/flows/HistoryReopen.h"
#include "app/overlay/DelayedCaptureController.h"
#include "app/overlay/OverlayController.h"
#include "app/overlay/ScrollingCaptureStart.h"
#include "app/panels/CornerCardCenter.h"
#include "app/panels/CornerCardPanel.h"
#include "app/panels/PinnedCaptureCenter.h"
#include "app/panels/RecentStripSource.h"
#include "app/settings/HotkeyRecorderView.h"
#include "app/settings/HotkeyRegistrations.h"
#include "app/settings/OnboardingWindowController.h"
#include "app/shell/SettingsWiring.h"
#include "app/shell/HotkeyCenter.h"
#include "app/shell/ShellSeams.h"

#include <QUrl>

namespace Kestrune {
namespace {

OverlayIntent overlayIntent(ShellSeams::OverlayIntent intent)
{
    switch (intent) {
    case ShellSeams::OverlayIntent::capture:
        return OverlayIntent::capture;
    case ShellSeams::OverlayIntent::copyText:
        return OverlayIntent::copyText;
    case ShellSeams::OverlayIntent::record:
        return OverlayIntent::record;
    case ShellSeams::OverlayIntent::recordGIF:
        return OverlayIntent::recordGIF;
    }
    return OverlayIntent::capture;
}

QString localPath(const QString& fileURL)
{
    const QUrl url(fileURL);
    return url.isLocalFile() ? url.toLocalFile() : fileURL;
}

QCoro::Task<> deliverRegionThen(QRectF rect, OverlayContext context, std::function<void()> done)
{
    auto delivery = SingleFrameDelivery::deliverRegion(rect, context.frozenBackdrops, context.displays);
    co_await delivery;
    done();
}

QCoro::Task<> deliverWindowThen(quint32 windowID, std::function<void(std::optional<QString>)> done)
{
    auto delivery = SingleFrameDelivery::deliverSingleFrame(windowID);
    const SingleFrameDelivery::WindowDelivery delivered = co_await delivery;
    done(delivered.error ? std::optional<QString>(delivered.error->text()) : std::nullopt);
}

} // namespace

void installSubsystemWiring()
{
    ShellSeams& seams = shellSeams();
    seams.overlay.present = [](KestruneKit::OverlayMode mode, ShellSeams::OverlayIntent intent) {
        return OverlayController::shared().present(mode, overlayIntent(intent));
    };
    // The countdown claims the gate itself and, when it ends, hands its claim to the shell's
    // `onFire`, which closes the card and opens the area overlay.
    seams.delayedCapture.trigger = [] { DelayedCaptureController::shared().trigger(); };
    seams.delayedCapture.armed = [] { return DelayedCaptureController::shared().isArmed(); };
    DelayedCaptureController::shared().onFire = [] { return shellSeams().delayedCapture.onFire(); };
    seams.overlay.endForQuit = [] {
        DelayedCaptureController::shared().cancel();
        OverlayController::shared().endForQuit();
    };
    seams.captures.captureActiveWindow = [] { ActiveWindowCapture::captureActiveWindow(); };
    seams.captures.repeatLastArea = [] { ActiveWindowCapture::repeatLastArea(); };
    // The tray card's strip of recent captures, read from the history each time the card opens.
    auto* recent = new RecentStripSource(RecentStripSource::historyProbe(), QCoreApplication::instance());
    seams.captures.recentRecords = [recent](std::chrono::milliseconds within,
                                            std::function<void(std::vector<KestruneKit::CaptureRecord>)> done) {
        recent->records(within, std::move(done));
    };

    // Every way into the editor: the card's Edit row and thumbnail, and the history's reopen.
    CornerCardPanel::seams().openEditor = [](const std::shared_ptr<CaptureSession>& session) {
        EditorWindowController::open(session);
    };
    HistoryReopen::setEditorOpener([](std::shared_ptr<CaptureSession> session) {
        EditorWindowController::open(std::move(session));
    });
    OpenedImageDelivery::setEditorOpener([](std::shared_ptr<CaptureSession> session) {
        EditorWindowController::open(std::move(session));
    });
    seams.openImage.openFile = [] { OpenedImageDelivery::openFile(); };
    seams.openImage.openClipboard = [] { OpenedImageDelivery::openClipboard(); };
    // Qt's default decode limit refuses tall captures; ours holds for every reader from here on.
    ImageFileDecoder::applyAllocationLimit();
    // Quitting ends every decoding process at once, so no decode outlives the application.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { DecodingProcess::stopAll(); });
    seams.captures.reopenLatestCapture = [] { HistoryReopen::reopenLatestCapture(); };
    seams.captures.reopenCapture = [](const KestruneKit::CaptureRecord& record) { HistoryReopen::reopenCapture(record); };

    // The overlay hands its outcomes to the router from the launch steps on.
    seams.launch.installOverlayHooks = [] {
        OverlayController::shared().onOutcome = OverlayOutcomeRouter::routeOverlayOutcome;
        RecordingAudioControls::installOverlayHooks();
    };
    OverlayOutcomeRouter::Routes routes;
    routes.deliverRegion = [](const QRectF& rect, const OverlayContext& context, std::function<void()> done) {
        deliverRegionThen(rect, context, std::move(done));
    };
    routes.deliverSingleFrame = [](quint32 windowID, std::function<void(std::optional<QString>)> done) {
        deliverWindowThen(windowID, std::move(done));
    };
    // The screen delivery releases the capture gate itself, so `done` (which releases it) must
    // not run as well.
    routes.deliverScreen = [](const QImage& image, std::optional<quint32> displayID, std::optional<QRectF> sourceRect,
                              std::function<void()>) {
        SingleFrameDelivery::deliverScreen(image, displayID, sourceRect);
    };
    routes.startScrollingCapture = [](quint32 windowID, std::function<void()> done) {
        startScrollingCapture(windowID, std::move(done));
    };
    routes.record = RecordingRoute::recordFromOverlay;
    OverlayOutcomeRouter::setRoutes(std::move(routes));

    // The tray reaches the screen recorder through its seams; the recorder tells the tray of
    // every change through the seam the tray sets.
    seams.recorder.activity = [] { return ScreenRecorder::shared().activity(); };
    seams.recorder.stop = [](const QString& reason) { ScreenRecorder::shared().stop(reason); };
    seams.recorder.cancel = [](const QString& reason, int g) { ScreenRecorder::shared().cancel(reason, g); };
    seams.recorder.generation = [] { return ScreenRecorder::shared().generation; };
    seams.recorder.sessionBusy = [] { return ScreenRecorder::shared().session.isBusy(); };
    seams.recorder.prepareForQuit = [] { return ScreenRecorder::shared().prepareForQuit(); };
    seams.recorder.movieInASilentFolder = [](std::chrono::milliseconds limit) {
        return ScreenRecorder::shared().movieInASilentFolder(limit);
    };
    seams.trims.close = [] { TrimsInFlight::shared().closed = true; };
    seams.trims.running = [] { return TrimsInFlight::shared().running(); };
    seams.trims.cancelAll = [] { TrimsInFlight::shared().cancelAll(); };
    ScreenRecorder::shared().onStateChange = [] { shellSeams().recorder.onStateChange(); };

    SingleFrameDelivery::setCardPresenter([](std::shared_ptr<CaptureSession> session, const QImage& image,
                                             const CaptureDelivery::DeliveryResult& result) {
        const std::optional<QString> filePath =
            result.landedOnDisk && result.fileURL ? std::optional<QString>(localPath(*result.fileURL)) : std::nullopt;
        CornerCardCenter::shared().show(std::move(session), CornerCardCenter::thumbnail(image), result.clipboard,
                                        result.fileName, filePath, result.pixelSize);
    });

    // Pin on the corner card floats the capture where it was taken.
    CornerCardPanel::seams().pin = [](const std::shared_ptr<CaptureSession>& session) {
        return PinnedCaptureCenter::shared().pin(session) != nullptr;
    };

    CaptureDelivery::IntelligenceScanQueue::shared().setEngine(std::make_shared<DetectionEngineAdapter>());

    // Chord names and holders for the tray card and the hot-key centre; the recorder reaches the
    // centre; the guide opens at launch when it is due.
    seams.shortcuts.chordText = HotkeyRecorderView::chordText;
    seams.shortcuts.conflictHolder = HotkeyRecorderView::conflictHolder;
    wireHotkeyRegistrations(HotkeyCenter::shared());
    seams.launch.presentOnboardingIfNeeded = [] { OnboardingWindowController::presentIfNeeded(); };
    wireSettingsWindow();
}

} // namespace Kestrune

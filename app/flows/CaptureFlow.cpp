/*
 * Drives a scrolling capture as a chain of coroutines in which a single run is delivered or a
 * single failure reported. runScrollingCapture awaits a run, asks foundNothing whether turning
 * around is worthwhile, then passes the chosen run to deliverRun or an error to failRun. Within a
 * run, one worker task prepares the frame source, driver and probes, the calling thread wires them
 * into a coordinator, and a second worker task runs it. What the coordinator throws becomes a
 * RunFailure on that worker, so the coroutines branch on std::expected. Shared pointers keep the
 * run's parts and its deadline token alive across these thread changes.
 */
#include "app/flows/CaptureFlow.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/WindowCaptureService.h"
#include "app/delivery/ImageFileDecoder.h"
#include "app/flows/SingleFrameDelivery.h"
#include "app/scrolling/EventScrollDriver.h"
#include "app/scrolling/PageEstimate.h"
#include "app/scrolling/ScrollBarPositionProbe.h"
#include "app/scrolling/ScrollProbeSession.h"
#include "kit/core/Cancellation.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

namespace Kestrune::CaptureFlow {

using KestruneKit::Bitmap;
using KestruneKit::ScrollingCaptureResult;

// No capture this flow stitches is longer than an image from outside may be: its frames are each
// at most as tall as an X11 window can be.
static_assert(maxFrames * 32767 <= ImageFileDecoder::maximumSide);

namespace {

void log(const QString& message) { KestrunePlatform::SystemLog::write(u"capture", message); }

QString directionText(ScrollDirection direction) { return direction == ScrollDirection::down ? QStringLiteral("down") : QStringLiteral("up"); }

// The window's frames as the engine asks for them; a window that went away throws its error.
class WindowFrames final : public KestruneKit::FrameSource {
public:
    explicit WindowFrames(WindowFrameSource source)
        : m_source(std::move(source))
    {
    }
    // The stop token is not consulted: a grab that has begun runs to its end, and a stop can take
    // effect only after this returns.
    Bitmap captureFrame(std::stop_token) override
    {
        auto frame = m_source.captureFrame();
        if (!frame) {
            throw FrameFailure(frame.error());
        }
        // The move is needed because *frame names a part of the expected, which a plain return
        // would copy.
        return std::move(*frame);
    }

    // Carries the service error whole out of the coordinator's run, so that
    // describeCurrentException can recover its text by type.
    class FrameFailure : public std::exception {
    public:
        explicit FrameFailure(CaptureServiceError error)
            : m_error(std::move(error))
            , m_text(m_error.text().toUtf8())
        {
        }
        const CaptureServiceError& error() const { return m_error; }
        const char* what() const noexcept override { return m_text.constData(); }

    private:
        // Must stay declared before m_text: members initialise in declaration order, and m_text is
        // built from this member because the constructor's parameter has already been moved from.
        CaptureServiceError m_error;
        // Held as a member because what() returns a pointer into it, which stays valid as long as
        // the exception object does.
        QByteArray m_text;
    };

private:
    WindowFrameSource m_source;
};

// The plain and the user-facing description of whatever a run threw.
RunFailure describeCurrentException()
{
    try {
        // Rethrows the exception being handled so that the handlers below can sort it by type.
        // Call this only from inside a catch block: a bare throw with no active exception ends the
        // process through std::terminate.
        throw;
    } catch (const WindowFrames::FrameFailure& failure) {
        return {failure.error().text(), failure.error().text()};
    } catch (const ScrollDriverFailure& failure) {
        return {QString::fromUtf8(failure.what()), localizedDescription(failure.error())};
    } catch (const KestruneKit::ScrollingCaptureFailure& failure) {
        return {QString::fromUtf8(failure.what()), KestruneKit::localizedDescription(failure.error())};
    } catch (const std::exception& failure) {
        const QString text = QString::fromUtf8(failure.what());
        return {text, text};
    } catch (...) {
        return {QStringLiteral("unknown error"), QStringLiteral("An unknown error occurred.")};
    }
}

// What a run needs beyond its coordinator, kept alive until the run has ended.
struct RunParts {
    std::shared_ptr<WindowFrames> frames;
    // The frame reported by the frame source, not the one in the CapturableWindow passed in; the
    // driver, the probes and the delivery all work from it.
    QRectF windowFrame;
    double scale = 1;
    // When false, deliverRun adds scaleUnverified to the outcome.
    bool scaleCorroborated = false;
    std::shared_ptr<EventScrollDriver> driver;
    std::shared_ptr<ScrollBarPositionProbe::Reader> barReader;
    std::shared_ptr<ScrollProbeSession> probes;
};

// Trips the run's token once its endpoint phase has run too long. The timer lives on the GUI
// thread; a late trip of a finished run's token changes nothing.
void startDeadline(std::shared_ptr<KestruneKit::ScrollDeadlineToken> token)
{
    // The caller may be on a pool thread, which runs no event loop for a timer to fire in, so the
    // start is queued to the application object. The 120 seconds count from when that queued call
    // is handled. Both lambdas hold the token, so it outlives a run that ends sooner.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [token] {
            QTimer::singleShot(stitchDeadline, QCoreApplication::instance(),
                               [token] { token->trip(KestruneKit::ScrollScanInterrupt::deadline); });
        },
        Qt::QueuedConnection);
}

} // namespace

bool foundNothing(const ScrollingCaptureResult& result)
{
    const auto label = result.outcome.label(true);
    // Only these two labels count as an answer about the page. A run with any other label proves
    // nothing about the other direction, so it is delivered instead of triggering a turn-around.
    const bool settled = label.kind() == KestruneKit::ScrollingCaptureLabel::Kind::verifiedComplete
                         || label.kind() == KestruneKit::ScrollingCaptureLabel::Kind::bestEffort;
    // A run the user ended never counts as empty: even with nothingBeyondStart set, the capture
    // finishes with what it has and does not scroll the other way.
    return result.nothingBeyondStart && settled && !result.endedByUser();
}

QString terminationText(KestruneKit::ScrollingCaptureTermination termination)
{
    using T = KestruneKit::ScrollingCaptureTermination;
    switch (termination) {
    case T::boundary:
        return QStringLiteral("boundary");
    case T::user:
        return QStringLiteral("user");
    case T::limit:
        return QStringLiteral("limit");
    case T::stopped:
        return QStringLiteral("stopped");
    case T::deadline:
        return QStringLiteral("deadline");
    }
    // Reached only by a value outside the cases above. Leaving out a default label lets -Wswitch
    // point to an enumerator added later.
    return {};
}

QString integrityText(const KestruneKit::ScrollingCaptureIntegrity& integrity)
{
    using R = KestruneKit::ScrollingCaptureIntegrityReason;
    using K = KestruneKit::ScrollingCaptureIntegrity::Kind;
    if (integrity.kind() == K::verified) {
        return QStringLiteral("verified");
    }
    if (integrity.kind() == K::failed) {
        return QStringLiteral("failed");
    }
    // Anything neither verified nor failed is written as best effort, with reasons in the order
    // the integrity lists them: scaleUnverified then leadingDrop gives "bestEffort(reasons:
    // [scaleUnverified, leadingDrop])", and no reasons gives "[]".
    QStringList reasons;
    for (const R reason : integrity.reasons()) {
        switch (reason) {
        case R::noExternalEvidence: reasons << QStringLiteral("noExternalEvidence"); break;
        case R::externalClaimContradicted: reasons << QStringLiteral("externalClaimContradicted"); break;
        case R::contradictedSeamUnsupported: reasons << QStringLiteral("contradictedSeamUnsupported"); break;
        case R::uncorroboratedBoundary: reasons << QStringLiteral("uncorroboratedBoundary"); break;
        case R::claimUniquenessUnproven: reasons << QStringLiteral("claimUniquenessUnproven"); break;
        case R::scaleUnverified: reasons << QStringLiteral("scaleUnverified"); break;
        case R::estimatedSplicePresent: reasons << QStringLiteral("estimatedSplicePresent"); break;
        case R::unvalidatedEndEvidence: reasons << QStringLiteral("unvalidatedEndEvidence"); break;
        case R::leadingDrop: reasons << QStringLiteral("leadingDrop"); break;
        case R::timedOutScan: reasons << QStringLiteral("timedOutScan"); break;
        case R::heuristicZeroDropped: reasons << QStringLiteral("heuristicZeroDropped"); break;
        case R::ambiguousSeam: reasons << QStringLiteral("ambiguousSeam"); break;
        }
    }
    return QStringLiteral("bestEffort(reasons: [%1])").arg(reasons.join(QStringLiteral(", ")));
}

QString endpointText(const KestruneKit::ScrollingCaptureLedger::EndpointCorroboration& endpoint)
{
    using K = KestruneKit::ScrollingCaptureLedger::EndpointCorroboration::Kind;
    // The payloads mean something different for each kind, so they are read only in the cases that
    // name them. For movedAmbiguously, payloads 12 and 40 give "movedAmbiguously(anchorShift: 12,
    // conflictingShift: 40)".
    switch (endpoint.kind()) {
    case K::claimedMovement:
        return QStringLiteral("claimedMovement(pixels: %1)").arg(endpoint.firstPayload());
    case K::pixelsMoved:
        return QStringLiteral("pixelsMoved(shift: %1)").arg(endpoint.firstPayload());
    case K::movedAmbiguously:
        return QStringLiteral("movedAmbiguously(anchorShift: %1, conflictingShift: %2)").arg(endpoint.firstPayload())
            .arg(endpoint.secondPayload());
    case K::pixelsCannotTell:
        return QStringLiteral("pixelsCannotTell(repeatShift: %1)").arg(endpoint.firstPayload());
    case K::notAttempted:
        return QStringLiteral("notAttempted");
    case K::couldNotAsk:
        return QStringLiteral("couldNotAsk");
    case K::notAtTheEndOfItsTravel:
        return QStringLiteral("notAtTheEndOfItsTravel");
    case K::inconclusive:
        return QStringLiteral("inconclusive");
    case K::corroborated:
        return QStringLiteral("corroborated");
    }
    return {};
}

// The parameters are taken by value because they live in the coroutine's frame across its
// suspensions, where references to a caller's temporaries would dangle.
QCoro::Task<RunResult> scrollRun(CapturableWindow window, ScrollDirection direction, Closures closures)
{
    log(QStringLiteral("scrolling run %1").arg(directionText(direction)));

    // The frame source and bringing the window forward block on the X server and on pauses.
    auto preparing = QtConcurrent::run([window]() -> std::expected<RunParts, RunFailure> {
        auto source = WindowCaptureService().frameSource(window);
        if (!source) {
            return std::unexpected(RunFailure{source.error().text(), source.error().text()});
        }
        RunParts parts;
        parts.windowFrame = source->windowFrame();
        parts.scale = source->scale();
        parts.scaleCorroborated = source->scaleCorroborated();
        // Copies the source for the driver's settling checks, so it must come before the move into
        // WindowFrames below. Here a failed grab yields none, whereas the same failure through
        // WindowFrames throws.
        const auto look = [frames = *source]() -> std::optional<Bitmap> {
            auto frame = frames.captureFrame();
            return frame ? std::optional<Bitmap>(std::move(*frame)) : std::nullopt;
        };
        parts.frames = std::make_shared<WindowFrames>(std::move(*source));
        log(QStringLiteral("source ready, refreshed frame %1").arg(SingleFrameDelivery::rectText(parts.windowFrame)));
        auto control = EventScrollDriver::Desktop::system();
        // At the worst a step waits 180 ms and then 30 looks 50 ms apart, 1680 ms in all, plus the
        // time the grabs themselves take.
        parts.driver = std::make_shared<EventScrollDriver>(
            parts.windowFrame, window.ownerPid, settleMilliseconds, true, nullptr, EventScrollDriver::DesktopRecorder(),
            EventScrollDriver::systemPreflight(control.control), control,
            EventScrollDriver::Settling{look, settleLookInterval, settleMostLooks});
        // Done within the preparing task, so the target has been activated before the coordinator
        // can ask for its first scroll or frame.
        parts.driver->activateTarget();
        log(QStringLiteral("prepareTarget done"));
        parts.barReader = std::make_shared<ScrollBarPositionProbe::Reader>(window.ownerPid, parts.windowFrame);
        // The closure holds its own reference, so the reader lives as long as the probe session
        // does.
        auto reader = parts.barReader;
        parts.probes = std::make_shared<ScrollProbeSession>(window.ownerPid, [reader] { return reader->read(); },
                                                            parts.windowFrame);
        return parts;
    });
    const std::expected<RunParts, RunFailure> prepared = co_await preparing;
    // A failed preparation ends the run before a coordinator exists, so onCoordinator is not
    // called for it.
    if (!prepared) {
        co_return std::unexpected(prepared.error());
    }
    const RunParts parts = *prepared;

    // Each run gets its own token. After a turn-around, the first run's timer may still fire
    // during the second run, and then trips only the first run's token.
    auto token = std::make_shared<KestruneKit::ScrollDeadlineToken>();
    ScrollingCaptureCoordinator::Settings settings;
    settings.direction = direction;
    settings.stepPixels = stepPixels;
    settings.maxFrames = maxFrames;
    settings.pixelsPerScrollUnit = parts.scale;
    settings.captureTimeout = captureTimeout;
    settings.onProgress = closures.onProgress;
    if (closures.onStitchingStarted) {
        settings.onStitchingStarted = closures.onStitchingStarted;
    }
    // The clock starts with the endpoint phase, so time spent before it does not count towards the
    // deadline.
    settings.onEndpointPhaseStarted = [token] { startDeadline(token); };
    // The check must come before the wrapping: a lambda around an empty std::function would look
    // set to the coordinator and throw std::bad_function_call when called. The wrapper also binds
    // this run's direction.
    if (closures.pageEstimator) {
        settings.pageEstimator = [estimator = closures.pageEstimator, direction](std::stop_token) {
            return estimator(direction);
        };
    }
    settings.positionProbe = [probe = ScrollProbeSession::positionProbe(parts.probes)](std::stop_token) {
        return probe();
    };
    settings.stitchDeadline = token;
    auto coordinator = std::make_shared<ScrollingCaptureCoordinator>(parts.frames, parts.driver, std::move(settings));
    // Called before the worker starts, so the caller can hold the coordinator for the whole run. A
    // capture that turns around calls it again with a different coordinator.
    if (closures.onCoordinator) {
        closures.onCoordinator(coordinator);
    }

    auto running = QtConcurrent::run([coordinator, probes = parts.probes]() -> std::expected<ScrollingCaptureResult, RunFailure> {
        // Gives back whatever the web-content reader changed in the target, however the run ended.
        const auto finish = [&probes] {
            if (const auto chromium = probes->chromium()) {
                chromium->finish();
            }
        };
        try {
            ScrollingCaptureResult result = coordinator->run();
            finish();
            return std::expected<ScrollingCaptureResult, RunFailure>(std::move(result));
        } catch (...) {
            // Catching on the worker lets finish() run after a failure too, and leaves the
            // awaiting coroutine a single error path.
            const RunFailure failure = describeCurrentException();
            finish();
            return std::expected<ScrollingCaptureResult, RunFailure>(std::unexpected(failure));
        }
    });
    std::expected<ScrollingCaptureResult, RunFailure> result = co_await running;
    if (!result) {
        co_return std::unexpected(result.error());
    }
    co_return ScrollRun{std::move(*result), parts.windowFrame, parts.scaleCorroborated};
}

Environment Environment::system()
{
    Environment e;
    e.scrollRun = [](CapturableWindow window, ScrollDirection direction, Closures closures) {
        // The qualification is required: inside this member function, plain scrollRun would name
        // the std::function member instead of the free function.
        return CaptureFlow::scrollRun(std::move(window), direction, std::move(closures));
    };
    // deliverRun calls this on a worker thread, so a substitute must be callable away from the GUI
    // thread.
    e.displayAt = [](QPointF point) { return SingleFrameDelivery::displayContaining(point); };
    e.deliver = [](Delivery delivery) -> QCoro::Task<> {
        auto delivering = SingleFrameDelivery::deliverCapture(
            delivery.image, CaptureKind::scrolling, delivery.label, delivery.displayID, delivery.sourceRect,
            KestruneKit::WindowShadowFrame::Margin::zero(), SingleFrameDelivery::lookUpFrontmostApplicationName());
        co_await delivering;
    };
    e.makeImage = [](const Bitmap& bitmap) { return bitmap.makeImage(); };
    return e;
}

namespace {

QCoro::Task<> deliverRun(ScrollRun run, Closures closures, Environment environment)
{
    KestruneKit::ScrollingCaptureOutcome outcome = run.result.outcome;
    if (!run.scaleCorroborated) {
        // Added before the label is computed, so the log and the delivery both reflect it.
        // foundNothing judged the run without this reason.
        outcome = outcome.adding(KestruneKit::ScrollingCaptureIntegrityReason::scaleUnverified);
    }
    const KestruneKit::ScrollingCaptureLabel label = outcome.label(true);
    // Refers into run, which is a by-value parameter and so stays in the coroutine's frame across
    // the awaits below.
    const Bitmap& bitmap = run.result.image;
    // Each arg call fills the lowest placeholders left: the frame count takes %1, the four texts
    // %2 to %5, then width and height %6 and %7. Reordering the calls would swap the values.
    log(QStringLiteral("coordinator returned frameCount %1 termination %2 integrity %3 endpoint %4 label %5 image %6x%7")
            .arg(run.result.frameCount())
            .arg(terminationText(outcome.termination), integrityText(outcome.integrity),
                 endpointText(run.result.ledger.endpoint), label.text())
            .arg(bitmap.width())
            .arg(bitmap.height()));
    if (run.result.leadingDrops() > 0) {
        log(QStringLiteral("dropped %1 leading frames").arg(run.result.leadingDrops()));
    }
    if (run.result.splicedSeamCount() > 0) {
        log(QStringLiteral("%1 pair(s) spliced at estimated shifts (evidence-free or unverifiable interior)").arg(
            run.result.splicedSeamCount()));
    }
    // Called before the image is built, so the caller hears it even when that fails, and before
    // any alert or delivery begins.
    if (closures.onRunsEnded) {
        closures.onRunsEnded();
    }
    const std::optional<QImage> image = environment.makeImage(bitmap);
    if (!image) {
        log(QStringLiteral("makeImage failed for stitched image %1x%2").arg(bitmap.width()).arg(bitmap.height()));
        log(QStringLiteral("showing image materialization failure alert"));
        CaptureFailure::stitchedImageUnbuildable(bitmap.width(), bitmap.height()).report();
        co_return;
    }
    log(QStringLiteral("image built %1x%2").arg(image->width()).arg(image->height()));
    // The centre decides the display for a window lying across two: a frame at (100, 50) sized 800
    // by 600 is looked up at (500, 350). If no display holds that point, the capture is still
    // delivered, with no display ID.
    const QPointF centre = run.windowFrame.center();
    auto finding = QtConcurrent::run([displayAt = environment.displayAt, centre] { return displayAt(centre); });
    const std::optional<quint32> displayID = co_await finding;
    log(QStringLiteral("delivering %1").arg(label.text()));
    auto delivering = environment.deliver(Delivery{*image, label, displayID, run.windowFrame});
    co_await delivering;
}

QCoro::Task<> failRun(RunFailure failure, Closures closures)
{
    log(QStringLiteral("failed with error %1").arg(failure.description));
    if (closures.onRunsEnded) {
        closures.onRunsEnded();
    }
    log(QStringLiteral("showing capture failure alert"));
    CaptureFailure{QStringLiteral("Scrolling capture failed"), failure.localizedDescription}.report();
    // With no co_await in the body, this statement is what makes the function a coroutine.
    co_return;
}

} // namespace

QCoro::Task<> runScrollingCapture(CapturableWindow window, ScrollDirection direction, Closures closures,
                                  Environment environment)
{
    log(QStringLiteral("start window \"%1\" frame %2").arg(window.title, SingleFrameDelivery::rectText(window.frame)));
    // The closures are copied into each run because the second run and the final delivery or
    // failure still need them.
    auto first = environment.scrollRun(window, direction, closures);
    RunResult firstRun = co_await first;
    if (!firstRun) {
        co_await failRun(firstRun.error(), closures);
        co_return;
    }
    if (!foundNothing(firstRun->result)) {
        co_await deliverRun(std::move(*firstRun), closures, environment);
        co_return;
    }
    // Only a downward run has a fallback; an upward one that finds nothing is delivered as it
    // stands.
    if (direction == ScrollDirection::up) {
        log(QStringLiteral("nothing beyond the start; the window is a single viewport"));
        co_await deliverRun(std::move(*firstRun), closures, environment);
        co_return;
    }
    log(QStringLiteral("nothing beyond the start going down; turning around"));
    if (closures.onTurnAround) {
        closures.onTurnAround();
    }
    co_await QCoro::sleepFor(environment.turnAroundPause);
    // Prepares everything afresh, including the frame source and driver, so a window that closed
    // during the pause surfaces as this run's failure.
    auto second = environment.scrollRun(window, ScrollDirection::up, closures);
    RunResult secondRun = co_await second;
    if (!secondRun) {
        // The downward run is dropped with the failure: nothing half-done is delivered.
        co_await failRun(secondRun.error(), closures);
        co_return;
    }
    // firstRun has not been moved from on this path, so its viewport is still there to deliver.
    if (foundNothing(secondRun->result)) {
        log(QStringLiteral("nothing beyond the start either way; delivering the single viewport"));
        co_await deliverRun(std::move(*firstRun), closures, environment);
        co_return;
    }
    // The upward run replaces the downward one, which held only the starting view. An upward run
    // the user ended also arrives here, since foundNothing is false for it.
    co_await deliverRun(std::move(*secondRun), closures, environment);
}

} // namespace Kestrune::CaptureFlow

#include "app/shell/SubsystemWiring.h"

#include "app/capture/ActiveWindowCapture.h"
#include "app/capture/OverlayOutcomeRouter.h"
#include "app/capture/SingleFrameDelivery.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "app/overlay/OverlayController.h"
#include "app/panels/CornerCardCenter.h"
#include "app/shell/ShellSeams.h"
#include "kit/core/CancellationToken.h"
#include "kit/detection/IntelligenceEngine.h"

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

// The scan queue's view of the kit's detection engine. The queue runs one scan at a time on its
// own worker and never cancels a scan once started, so the token is never tripped.
class DetectionEngineAdapter final : public CaptureDelivery::IntelligenceScanQueue::Engine {
public:
    std::expected<std::vector<KestruneKit::Finding>, QString> scan(const QImage& image) override
    {
        const KestruneKit::CancellationToken token;
        auto result = KestruneKit::IntelligenceEngine::scan(image, token);
        if (!result) {
            return std::unexpected(describe(result.error()));
        }
        return std::move(*result);
    }

private:
    // Kinds and sizes only: the platform's detail never carries recognised text.
    static QString describe(const KestruneKit::DetectionError& error)
    {
        using Kind = KestruneKit::DetectionError::Kind;
        switch (error.kind) {
        case Kind::cancelled:
            return QStringLiteral("the scan was cancelled");
        case Kind::bandCrop:
        case Kind::tileCrop:
        case Kind::imageCrop:
            return QStringLiteral("a part of the image could not be cut out");
        case Kind::downscale:
        case Kind::downsample:
            return QStringLiteral("the image could not be reduced for scanning");
        case Kind::recognitionFailed:
            return QStringLiteral("text recognition failed (%1)").arg(error.detail);
        }
        return QStringLiteral("the scan failed");
    }
};

QString localPath(const QString& fileURL)
{
    const QUrl url(fileURL);
    return url.isLocalFile() ? url.toLocalFile() : fileURL;
}

QCoro::Task<> deliverRegionThen(QRectF rect, OverlayContext context, std::function<void()> done)
{
    QHash<qint64, QImage> backdrops;
    for (auto it = context.frozenBackdrops.cbegin(); it != context.frozenBackdrops.cend(); ++it) {
        backdrops.insert(it.key(), it.value());
    }
    auto delivery = SingleFrameDelivery::deliverRegion(rect, std::move(backdrops), context.displays);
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
    seams.captures.captureActiveWindow = [] { ActiveWindowCapture::captureActiveWindow(); };
    seams.captures.repeatLastArea = [] { ActiveWindowCapture::repeatLastArea(); };

    OverlayController::shared().onOutcome = OverlayOutcomeRouter::routeOverlayOutcome;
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
    OverlayOutcomeRouter::setRoutes(std::move(routes));

    SingleFrameDelivery::setCardPresenter([](std::shared_ptr<CaptureSession> session, const QImage& image,
                                             const CaptureDelivery::DeliveryResult& result) {
        const std::optional<QString> filePath =
            result.landedOnDisk && result.fileURL ? std::optional<QString>(localPath(*result.fileURL)) : std::nullopt;
        CornerCardCenter::shared().show(std::move(session), CornerCardCenter::thumbnail(image), result.clipboard,
                                        result.fileName, filePath, result.writtenPixelSize);
    });

    CaptureDelivery::IntelligenceScanQueue::shared().setEngine(std::make_shared<DetectionEngineAdapter>());
}

} // namespace Kestrune

/*
 * Takes a picture from a window, a selection or a whole display and carries it to a registered
 * session with its capture delivered. The three entry points differ in how they get the image, its
 * display and the application's name; they meet in deliver, which adds the still kind and label
 * and awaits deliverCapture. Questions to the X server and the window capture run on workers, and
 * the coroutines go on when the answers arrive. deliverCapture keeps one hold on the session
 * across its waits and at the end passes it to the card presenter or gives it back.
 */
#include "app/flows/SingleFrameDelivery.h"

#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/capture/WindowCaptureService.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "app/common/Preferences.h"
#include "kit/scrolling/ScrollingCaptureLabel.h"
#include "kit/scrolling/ScrollingCaptureOutcome.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/X11ScreenServer.h"

#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace Kestrune::SingleFrameDelivery {

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"capture", message);
}

// Empty until one is installed; deliverCapture tests for that and then releases the hold itself.
CardPresenter& cardPresenter()
{
    static CardPresenter presenter;
    return presenter;
}

// Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 is written as 0.3, and whole
// values have no decimals.
QString number(double value)
{
    return QString::number(value, 'g', 15);
}

} // namespace

void setCardPresenter(CardPresenter presenter)
{
    cardPresenter() = std::move(presenter);
}

// The braces are plain text to arg(), which replaces only the numbered markers: QRectF(10, 20.5,
// 300, 200) gives {{10, 20.5}, {300, 200}}.
QString rectText(const QRectF& rect)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(number(rect.x()), number(rect.y()), number(rect.width()), number(rect.height()));
}

// Asks for the active window's id first and then looks it up in the window list, so a window that
// closes in between simply gives no name.
std::optional<QString> frontmostApplicationName()
{
    auto server = KestrunePlatform::X11ScreenServer::shared();
    const auto active = server->activeWindow();
    // The answer has two layers, the reply and the id inside it, and either may be empty; both are
    // tested before the double dereference below.
    if (!active || !*active) {
        return std::nullopt;
    }
    const auto content = server->content();
    if (!content) {
        return std::nullopt;
    }
    for (const auto& window : content->windows) {
        if (window.id == **active && !window.appName.isEmpty()) {
            return window.appName;
        }
    }
    return std::nullopt;
}

// The lookup is queued by this call, not by the later wait for it, so the name is asked for close
// to the moment of the capture.
QFuture<std::optional<QString>> lookUpFrontmostApplicationName()
{
    return QtConcurrent::run([] { return frontmostApplicationName(); });
}

// The first match wins. QRectF counts its edges as inside, so for frames that meet at x = 1920 a
// point on that line belongs to whichever display is listed first.
std::optional<quint32> displayContaining(QPointF point)
{
    const auto content = WindowCaptureService().fetchContent();
    if (!content) {
        return std::nullopt;
    }
    for (const CapturableDisplay& display : WindowCaptureService::displays(*content)) {
        if (display.frame.contains(point)) {
            return display.screenDisplay.id;
        }
    }
    return std::nullopt;
}

// Not a coroutine itself: it wraps the known name in a finished future and returns the task of the
// overload below, so both take the same path.
QCoro::Task<std::shared_ptr<CaptureSession>> deliver(QImage image, std::optional<quint32> displayID,
                                                     std::optional<QRectF> sourceRect,
                                                     KestruneKit::WindowShadowFrame::Margin shadowMargin,
                                                     std::optional<QString> appName)
{
    return deliver(std::move(image), displayID, sourceRect, shadowMargin, QtFuture::makeReadyFuture(std::move(appName)));
}

QCoro::Task<std::shared_ptr<CaptureSession>> deliver(QImage image, std::optional<quint32> displayID,
                                                     std::optional<QRectF> sourceRect,
                                                     KestruneKit::WindowShadowFrame::Margin shadowMargin,
                                                     QFuture<std::optional<QString>> appName)
{
    log(QStringLiteral("delivering single frame"));
    auto delivering = deliverCapture(std::move(image), CaptureKind::still,
                                     KestruneKit::ScrollingCaptureOutcome::singleFrame().label(true), displayID,
                                     sourceRect, shadowMargin, std::move(appName));
    auto session = co_await delivering;
    co_return session;
}

QCoro::Task<std::shared_ptr<CaptureSession>> deliverCapture(QImage image, CaptureKind kind,
                                                            KestruneKit::ScrollingCaptureLabel label,
                                                            std::optional<quint32> displayID,
                                                            std::optional<QRectF> sourceRect,
                                                            KestruneKit::WindowShadowFrame::Margin shadowMargin,
                                                            std::optional<QString> appName)
{
    return deliverCapture(std::move(image), kind, std::move(label), displayID, sourceRect, shadowMargin,
                          QtFuture::makeReadyFuture(std::move(appName)));
}

// The parameters are taken by value because a coroutine keeps them in its frame; references could
// dangle after the first wait. The image is copied cheaply, by shared pixels, for each step that
// needs it.
QCoro::Task<std::shared_ptr<CaptureSession>> deliverCapture(QImage image, CaptureKind kind,
                                                            KestruneKit::ScrollingCaptureLabel label,
                                                            std::optional<quint32> displayID,
                                                            std::optional<QRectF> sourceRect,
                                                            KestruneKit::WindowShadowFrame::Margin shadowMargin,
                                                            QFuture<std::optional<QString>> appName)
{
    auto session = CaptureSession::make(image, kind, displayID, sourceRect, shadowMargin);
    auto& store = CaptureSessionStore::shared();
    // Registered and held before the first wait, so the session still has its hold when the card
    // takes it over at the end.
    store.registerSession(session);
    store.retain(session->id());

    // The source rectangle answers at once; only the display's mode is asked of the X server, on
    // a worker. Futures are named before they are awaited: GCC 12 mishandles temporaries in co_await.
    std::optional<double> pixelsPerPoint = CaptureDelivery::sourcePixelsPerPoint(image, sourceRect);
    // Asked only when the rectangle gave no scale and there is a display to ask. With neither, the
    // value stays empty and the delivery goes on without it.
    if (!pixelsPerPoint && displayID) {
        auto reading = QtConcurrent::run(
            [image, sourceRect, displayID] { return CaptureDelivery::pixelsPerPoint(image, sourceRect, displayID); });
        pixelsPerPoint = co_await reading;
    }
    auto delivery = CaptureDelivery::deliver(image, kind, label, std::move(appName), pixelsPerPoint);
    const CaptureDelivery::DeliveryResult result = co_await delivery;

    // Stored before the card is presented, so the presenter finds the size in the session. Without
    // one in the result, the session is left as it is.
    if (result.writtenPixelSize) {
        session->setWrittenPixelSize(result.writtenPixelSize->toSize());
    }
    CaptureDelivery::IntelligenceScanQueue::submit(session->id(), image, result.landedOnDisk);
    if (cardPresenter()) {
        cardPresenter()(session, image, result); // the registration's hold is the card's now
    } else {
        // With nobody to take over the hold, it has to be given back here, or the session would
        // stay held.
        store.release(session->id());
    }
    co_return session;
}

// Three waits in a row: the capture, the display under the window's centre, then the common
// delivery. A failed capture leaves before the second.
QCoro::Task<WindowDelivery> deliverSingleFrame(std::uint32_t windowId)
{
    // Read before the worker starts, so a change of the setting during the capture does not affect
    // it.
    const bool keepsShadow = Preferences::windowCaptureKeepsShadow();
    auto capturing =
        QtConcurrent::run([windowId, keepsShadow] { return WindowCaptureService().captureWindow(windowId, keepsShadow); });
    const auto capture = co_await capturing;
    if (!capture) {
        co_return WindowDelivery{nullptr, capture.error()};
    }
    log(QStringLiteral("window %1 %2x%3").arg(windowId).arg(capture->image.width()).arg(capture->image.height()));
    const QPointF centre = capture->windowFrame.center();
    auto finding = QtConcurrent::run([centre] { return displayContaining(centre); });
    const auto displayID = co_await finding;
    // The captured window's own application is preferred; the frontmost one is looked up only when
    // the capture names none.
    auto appName = capture->appName ? QtFuture::makeReadyFuture(capture->appName) : lookUpFrontmostApplicationName();
    auto delivering = deliver(capture->image, displayID, capture->imageFrame, capture->shadowMargin, appName);
    auto session = co_await delivering;
    co_return WindowDelivery{session, std::nullopt};
}

// Example: a display at (1920, 0) with scale 1.5 and a selection at (1930.5, 10) of 101 x 50.
// Locally it starts at (10.5, 10), in pixels at (15.75, 15) and ends at (167.25, 90). Rounding the
// start down and the end up gives (15, 15) with 153 x 75 pixels, so pixels covered only in part
// are kept.
std::optional<std::pair<QImage, CapturableDisplay>> cropRegion(QRectF rect, const QMap<qint64, QImage>& frozenBackdrops,
                                                               const QList<CapturableDisplay>& displays)
{
    // The frame must hold the whole selection, so one that reaches across two displays matches
    // neither.
    const auto found = std::find_if(displays.begin(), displays.end(),
                                    [&](const CapturableDisplay& d) { return d.frame.contains(rect); });
    if (found == displays.end() || !frozenBackdrops.contains(found->index)) {
        log(QStringLiteral("no frozen backdrop contains region %1, ignored").arg(rectText(rect)));
        return std::nullopt;
    }
    // On a const QMap, operator[] returns a value; the const reference keeps that QImage alive to
    // the end of the function.
    const QImage& frozen = frozenBackdrops[found->index];
    const QRectF local = rect.translated(-found->frame.topLeft());
    const double s = found->scale;
    // The size is taken from the rounded edges. Rounding the width by itself could lose the last
    // pixel: in the example above, 151.5 would become 152 where 153 are touched.
    const double x0 = std::floor(local.x() * s);
    const double y0 = std::floor(local.y() * s);
    const double width = std::ceil(local.x() * s + local.width() * s) - x0;
    const double height = std::ceil(local.y() * s + local.height() * s) - y0;
    // Cuts off whatever rounding up puts beyond the image's edge.
    const QRect pixels = QRectF(x0, y0, width, height).toAlignedRect().intersected(frozen.rect());
    if (!std::isfinite(width) || !std::isfinite(height) || pixels.isEmpty()) {
        log(QStringLiteral("empty region crop, ignored"));
        return std::nullopt;
    }
    log(QStringLiteral("region crop display %1").arg(found->index));
    // copy() makes pixels of its own, so the result does not keep the whole backdrop in memory.
    return std::pair{frozen.copy(pixels), *found};
}

QCoro::Task<std::shared_ptr<CaptureSession>> deliverRegion(QRectF rect, QMap<qint64, QImage> frozenBackdrops,
                                                           QList<CapturableDisplay> displays)
{
    auto crop = cropRegion(rect, frozenBackdrops, displays);
    if (!crop) {
        co_return std::shared_ptr<CaptureSession>();
    }
    // These names refer into crop, which lives in the coroutine's frame and so outlasts the wait
    // below.
    const auto& [image, display] = *crop;
    log(QStringLiteral("region %1 crop %2x%3").arg(rectText(rect)).arg(image.width()).arg(image.height()));
    Preferences::AreaCapture area;
    area.displayID = display.screenDisplay.id;
    area.displayUUID = display.uuid;
    area.displaySize = display.frame.size();
    // Kept relative to the display's corner, along with the display's identity and size, so the
    // area does not depend on where the display sits on the desktop.
    area.rect = rect.translated(-display.frame.topLeft());
    Preferences::setLastAreaCapture(area);
    // The rectangle goes on in desktop coordinates here, unlike the one just remembered.
    auto delivering = deliver(image, display.screenDisplay.id, rect, KestruneKit::WindowShadowFrame::Margin::zero(),
                              lookUpFrontmostApplicationName());
    auto session = co_await delivering;
    co_return session;
}

// Unlike the window and region deliveries it ends the gate's claim itself, once the delivery is
// over, so a caller must not release it again.
QCoro::Task<> deliverScreen(QImage image, std::optional<quint32> displayID, std::optional<QRectF> sourceRect)
{
    auto delivering = deliver(image, displayID, sourceRect, KestruneKit::WindowShadowFrame::Margin::zero(),
                              lookUpFrontmostApplicationName());
    co_await delivering;
    CaptureGate::release();
}

} // namespace Kestrune::SingleFrameDelivery

#pragma once

#include "app/capture/CapturableDisplay.h"
#include "app/capture/CaptureServiceError.h"
#include "app/capture/CaptureSession.h"
#include "app/delivery/CaptureDelivery.h"

#include <QFuture>
#include <QMap>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace Kestrune {

// The steps every still capture ends with: a capture session of kind still, registered with one
// hold; the capture delivery; the written size stored in the session; the content scan queued;
// the corner card shown, which takes over the session's hold. Main thread.
namespace SingleFrameDelivery {

// Shows the corner card of a delivered session and takes over the registration hold on it.
using CardPresenter = std::function<void(std::shared_ptr<CaptureSession> session, const QImage& image,
                                         const CaptureDelivery::DeliveryResult& result)>;
// Installed once at start-up; until then (and in tests) the hold is released at once.
void setCardPresenter(CardPresenter presenter);

// The name of the frontmost application (the owner of the active window); none when no window
// is active or it names no application.
std::optional<QString> frontmostApplicationName();
// The same, looked up on a worker: a delivery handed the future encodes meanwhile and waits for the
// name only to name the file.
QFuture<std::optional<QString>> lookUpFrontmostApplicationName();
// The id of the display whose frame contains the point, among the listed ones.
std::optional<quint32> displayContaining(QPointF point);

// The common steps for a capture of any kind with its label. The session is returned to the caller.
QCoro::Task<std::shared_ptr<CaptureSession>> deliverCapture(QImage image, CaptureKind kind,
                                                            KestruneKit::ScrollingCaptureLabel label,
                                                            std::optional<quint32> displayID,
                                                            std::optional<QRectF> sourceRect,
                                                            KestruneKit::WindowShadowFrame::Margin shadowMargin,
                                                            std::optional<QString> appName);
// The same with the application's name still being looked up.
QCoro::Task<std::shared_ptr<CaptureSession>> deliverCapture(QImage image, CaptureKind kind,
                                                            KestruneKit::ScrollingCaptureLabel label,
                                                            std::optional<quint32> displayID,
                                                            std::optional<QRectF> sourceRect,
                                                            KestruneKit::WindowShadowFrame::Margin shadowMargin,
                                                            QFuture<std::optional<QString>> appName);

// The common steps of a still capture. The session is returned to the caller.
QCoro::Task<std::shared_ptr<CaptureSession>> deliver(QImage image, std::optional<quint32> displayID,
                                                     std::optional<QRectF> sourceRect,
                                                     KestruneKit::WindowShadowFrame::Margin shadowMargin,
                                                     std::optional<QString> appName);
// The same with the application's name still being looked up.
QCoro::Task<std::shared_ptr<CaptureSession>> deliver(QImage image, std::optional<quint32> displayID,
                                                     std::optional<QRectF> sourceRect,
                                                     KestruneKit::WindowShadowFrame::Margin shadowMargin,
                                                     QFuture<std::optional<QString>> appName);

// The delivered session of a window, or the window capture's error.
struct WindowDelivery {
    std::shared_ptr<CaptureSession> session;
    std::optional<CaptureServiceError> error;
};

// Captures the window afresh and delivers it. The window capture's error is handed back before
// anything is registered. The gate is left to the caller.
QCoro::Task<WindowDelivery> deliverSingleFrame(std::uint32_t windowId);

// The smallest whole-pixel rectangle of the frozen image that covers the selection, with the
// display it was cut from; none (logged) when no listed display holds the whole selection, the
// display has no frozen image or the crop is empty.
std::optional<std::pair<QImage, CapturableDisplay>> cropRegion(QRectF rect, const QMap<qint64, QImage>& frozenBackdrops,
                                                               const QList<CapturableDisplay>& displays);

// Cuts the selection from its display's frozen image, remembers the area for the repeat-area
// capture and delivers it; none when the crop gave nothing. The gate is left to the caller.
QCoro::Task<std::shared_ptr<CaptureSession>> deliverRegion(QRectF rect, QMap<qint64, QImage> frozenBackdrops,
                                                           QList<CapturableDisplay> displays);

// Delivers a whole frozen display image and then releases the capture gate.
QCoro::Task<> deliverScreen(QImage image, std::optional<quint32> displayID, std::optional<QRectF> sourceRect);

// The rectangle as log lines write it: "{{x, y}, {w, h}}".
QString rectText(const QRectF& rect);

} // namespace SingleFrameDelivery
} // namespace Kestrune

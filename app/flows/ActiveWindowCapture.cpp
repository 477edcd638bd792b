/*
 * Has a still of the active window, or of the last recorded area again, delivered through
 * SingleFrameDelivery. Both coroutines fetch the screen's content on a worker thread, pick the
 * target with functions that work on their arguments alone, and report a CaptureFailure when a
 * step before the delivery fails. Neither takes the CaptureGate, yet each of their return paths
 * releases it once, so the caller is expected to hold it on entry and a new early return must
 * release it too.
 */
#include "app/flows/ActiveWindowCapture.h"

#include "app/capture/CaptureGate.h"
#include "app/flows/SingleFrameDelivery.h"
#include "app/capture/WindowCaptureService.h"
#include "app/common/PermissionState.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/X11ScreenServer.h"

#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace Kestrune::ActiveWindowCapture {

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"capture", message);
}

const QString permissionText = QStringLiteral(
    "Kestrune cannot read the screen of this display, so it cannot see it. Check that it runs in an X11 session, "
    "then try again.");

bool screenCaptureAllowed()
{
    return screenRecordingPermission() == PermissionState::granted;
}

// The active window; none when no window is active or the server cannot say.
std::optional<std::uint32_t> activeWindow()
{
    // The result is nested: the outer layer fails when the server cannot say, the inner one is
    // empty when no window is active. Both end as none.
    const auto active = KestrunePlatform::X11ScreenServer::shared()->activeWindow();
    return active ? *active : std::nullopt;
}

// The process owning the active window; none when no window is active or its owner is unknown.
std::optional<std::int32_t> frontmostPid(const ShareableContent& content, std::optional<std::uint32_t> active)
{
    if (!active) {
        return std::nullopt;
    }
    // An active window that is not in the listing gives no process, so chooseWindow() then has
    // nothing to fall back on.
    if (const auto* window = content.window(*active)) {
        return window->window.pid;
    }
    return std::nullopt;
}

} // namespace

// Prefers the active window itself, then the frontmost candidate of the same process. With
// candidates 11 (process 5), 12 and 13 (both process 7), an active window 99 owned by process 7
// gives 12; owned by process 8 it gives none.
std::optional<CapturableWindow> chooseWindow(const QList<CapturableWindow>& frontToBack,
                                             std::optional<std::uint32_t> activeWindow,
                                             std::optional<std::int32_t> frontmostPid)
{
    if (frontToBack.isEmpty()) {
        return std::nullopt;
    }
    // With no active window known, the frontmost candidate stands in.
    if (!activeWindow) {
        return frontToBack.first();
    }
    for (const CapturableWindow& window : frontToBack) {
        if (window.id == *activeWindow) {
            return window;
        }
    }
    if (frontmostPid) {
        for (const CapturableWindow& window : frontToBack) {
            if (window.ownerPid == *frontmostPid) {
                return window;
            }
        }
    }
    // An active window without a match gives none rather than a window of some other application.
    return std::nullopt;
}

QCoro::Task<> captureActiveWindow()
{
    auto fail = [](const QString& error) {
        log(QStringLiteral("active window failed: ") + error);
        CaptureFailure{QStringLiteral("That window could not be captured"),
                       screenCaptureAllowed() ? QStringLiteral("The window may have closed. Try again.") : permissionText}
            .report();
        CaptureGate::release();
    };
    struct Listing {
        std::expected<ShareableContent, CaptureServiceError> content;
        std::optional<std::uint32_t> active;
        std::optional<std::int32_t> pid;
    };
    // Content, active window and process are read in one job so that they describe nearly the same
    // moment, and off the calling thread, which goes on with its events while the coroutine waits.
    auto listingFuture = QtConcurrent::run([] {
        Listing l{WindowCaptureService().fetchContent(), std::nullopt, std::nullopt};
        if (l.content) {
            l.active = activeWindow();
            l.pid = frontmostPid(*l.content, l.active);
        }
        return l;
    });
    const Listing listing = co_await listingFuture;
    if (!listing.content) {
        fail(listing.content.error().text());
        co_return;
    }
    const auto chosen = chooseWindow(WindowCaptureService::windows(*listing.content, 20), listing.active, listing.pid);
    if (!chosen) {
        log(QStringLiteral("no capturable window in front"));
        CaptureFailure{QStringLiteral("There is no window to capture"),
                       QStringLiteral("Bring a window to the front, then try again. Kestrune's own windows are never "
                                      "captured this way.")}
            .report();
        CaptureGate::release();
        co_return;
    }
    log(QStringLiteral("active window %1 %2").arg(chosen->id).arg(chosen->title));
    // Only the id is passed on, so a window closed since the listing can show up as an error of
    // the delivery.
    auto delivering = SingleFrameDelivery::deliverSingleFrame(chosen->id);
    const auto delivered = co_await delivering;
    if (delivered.error) {
        fail(delivered.error->text());
        co_return;
    }
    CaptureGate::release();
}

// The first check must stay first, because the later ones read the display it has shown to exist.
// A 1920 x 1080 recording against a display now 2560 x 1440 is refused for its size, whatever the
// UUIDs say.
std::optional<CaptureFailure> repeatAreaRefusal(const Preferences::AreaCapture& recorded,
                                                const std::optional<CapturableDisplay>& display)
{
    if (!display) {
        return CaptureFailure{QStringLiteral("That display is not connected"),
                              QStringLiteral("The last area was captured on a display that is no longer here. Capture "
                                             "a new area.")};
    }
    if (display->frame.width() != recorded.displaySize.width()
        || display->frame.height() != recorded.displaySize.height()) {
        return CaptureFailure{QStringLiteral("That display has changed size"),
                              QStringLiteral("The last area was framed on a display of a different size, so repeating "
                                             "it would capture a different region. Capture a new area.")};
    }
    // The UUIDs count only when both sides have one; otherwise the display id matched by
    // repeatLastArea() and the equal size are enough.
    if (recorded.displayUUID && display->uuid && *recorded.displayUUID != *display->uuid) {
        return CaptureFailure{QStringLiteral("That is a different display"),
                              QStringLiteral("The display this area was framed on has been replaced by another one, so "
                                             "repeating it would capture a different screen. Capture a new area.")};
    }
    return std::nullopt;
}

// Turns the recorded rectangle, in points from the display's top left, into whole pixels, rounding
// outwards so that no partly covered pixel is lost. At scale 1.5, x 11, y 20, width 100, height 50
// spans 16.5 to 166.5 and 30 to 105, which becomes 16 to 167 and 30 to 105: 151 by 75 pixels from
// (16, 30).
std::optional<QRect> repeatCropRect(const Preferences::AreaCapture& recorded, const CapturableDisplay& display,
                                    QSize imageSize)
{
    const double s = display.scale;
    const QRectF rect = recorded.rect;
    const QRectF bounds(0, 0, display.frame.width(), display.frame.height());
    // The negated comparisons also refuse NaN, for which s > 0 is false; a plain s <= 0 would let
    // it pass.
    if (!(s > 0) || !(rect.width() > 0) || !(rect.height() > 0) || !std::isfinite(s) || !bounds.contains(rect)) {
        return std::nullopt;
    }
    const double left = std::floor(rect.x() * s);
    const double top = std::floor(rect.y() * s);
    const double right = std::ceil(rect.x() * s + rect.width() * s);
    const double bottom = std::ceil(rect.y() * s + rect.height() * s);
    const double limit = 1 << 24; // far beyond any screen: keeps the conversion to int in range
    // Checked before the casts, since converting a double outside the range of int is undefined
    // behaviour.
    if (!(right <= limit) || !(bottom <= limit) || !(left >= 0) || !(top >= 0)) {
        return std::nullopt;
    }
    // A QRect built from two points includes both corners, hence the - 1 on the exclusive right
    // and bottom edges. The intersection trims what lies past the image.
    const QRect pixels = QRect(QPoint(int(left), int(top)), QPoint(int(right) - 1, int(bottom) - 1))
                             .intersected(QRect(QPoint(0, 0), imageSize));
    if (pixels.width() < 1 || pixels.height() < 1) {
        return std::nullopt;
    }
    return pixels;
}

QCoro::Task<> repeatLastArea()
{
    const auto recorded = Preferences::lastAreaCapture();
    if (!recorded) {
        log(QStringLiteral("no area recorded to repeat"));
        CaptureFailure{QStringLiteral("There is no area to repeat"),
                       QStringLiteral("Capture an area once, and this repeats it.")}
            .report();
        CaptureGate::release();
        co_return;
    }
    auto fail = [](const QString& error) {
        log(QStringLiteral("repeat failed: ") + error);
        CaptureFailure{QStringLiteral("That area could not be captured"),
                       screenCaptureAllowed() ? QStringLiteral("The system did not return the display. Try again.")
                                              : permissionText}
            .report();
        CaptureGate::release();
    };
    // The application in front is looked up beside the grab; the delivery waits for it only to
    // name the file.
    auto naming = SingleFrameDelivery::lookUpFrontmostApplicationName();
    auto fetching = QtConcurrent::run([] { return WindowCaptureService().fetchContent(); });
    const auto content = co_await fetching;
    if (!content) {
        fail(content.error().text());
        co_return;
    }
    // Stays empty when no display has the recorded id, which repeatAreaRefusal() turns into its
    // first refusal.
    std::optional<CapturableDisplay> display;
    for (const CapturableDisplay& candidate : WindowCaptureService::displays(*content)) {
        if (candidate.screenDisplay.id == recorded->displayID) {
            display = candidate;
            break;
        }
    }
    if (const auto refusal = repeatAreaRefusal(*recorded, display)) {
        log(QStringLiteral("repeat refused, ") + refusal->title);
        refusal->report();
        CaptureGate::release();
        co_return;
    }
    // The display is present from here on, since an empty one was refused above.
    const auto pixels = repeatCropRect(*recorded, *display, display->screenDisplay.frame.size());
    if (!pixels) {
        log(QStringLiteral("repeat crop failed"));
        CaptureFailure{QStringLiteral("That area could not be captured"),
                       QStringLiteral("The recorded region no longer fits the display. Capture a new area.")}
            .report();
        CaptureGate::release();
        co_return;
    }
    // Only the area is read from the server: a whole display would be several times the pixels,
    // all but these thrown away.
    auto capturing =
        QtConcurrent::run([d = *display, p = *pixels] { return WindowCaptureService().captureDisplayArea(d, p); });
    const auto image = co_await capturing;
    if (!image) {
        fail(image.error().text());
        co_return;
    }
    log(QStringLiteral("repeated area %1 crop %2x%3")
            .arg(SingleFrameDelivery::rectText(recorded->rect))
            .arg(image->width())
            .arg(image->height()));
    // The recorded rectangle counts from the display's own corner; the translation adds the
    // display's position, so x 100 on a display starting at 1920 becomes 2020.
    auto delivering = SingleFrameDelivery::deliver(*image, display->screenDisplay.id,
                                                   recorded->rect.translated(display->frame.topLeft()),
                                                   KestruneKit::WindowShadowFrame::Margin::zero(), naming);
    co_await delivering;
    CaptureGate::release();
}

} // namespace Kestrune::ActiveWindowCapture

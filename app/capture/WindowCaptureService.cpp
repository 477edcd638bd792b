/*
 * Reads displays and windows from a screen server, converts their frames from X pixels to points,
 * and turns captured pixels into images. The window operations take one fetch, look the id up in
 * it and draw frame, scale and owner from that same snapshot, while display captures skip the
 * fetch and rely on the frame stored in the display they are given. Server errors come back as
 * CaptureServiceError. The last reading of the toolkit's screens is shared by all instances under
 * a mutex and has to be filled on the GUI thread before other threads can find scales in it.
 */
#include "app/capture/WindowCaptureService.h"

#include "platform/log/SystemLog.h"
#include "platform/x11/X11ScreenServer.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace Kestrune {

using KestrunePlatform::ScreenDisplay;
using KestrunePlatform::ScreenWindow;
using KestrunePlatform::SystemLog::write;

namespace {

// The fallback scale where nothing tells a display's or a window's scale.
constexpr double fallbackScale = 2.0;

// Both rectangles must be in the same unit: makeContent compares pixels, windowScale compares
// points. Rectangles that do not meet give 0.
double area(const QRectF& a, const QRectF& b)
{
    const QRectF overlap = a.intersected(b);
    return overlap.isValid() ? overlap.width() * overlap.height() : 0.0;
}

// A frame in X pixels as points, on a display whose top-left corner stays where it is in both
// (as the toolkit lays out scaled screens).
QRectF toPoints(const QRect& pixels, const QPoint& displayOrigin, double scale)
{
    // Only the distance from the display's corner is scaled. With the display at (1920, 0) and
    // scale 2, a window at (2120, 100) of 800x600 pixels lands at (2020, 50) with 400x300 points;
    // dividing 2120 itself would give 1060, left of the display.
    const QPointF origin(displayOrigin);
    return QRectF(origin + (QPointF(pixels.topLeft()) - origin) / scale, QSizeF(pixels.size()) / scale);
}

QImage imageOf(KestrunePlatform::ScreenImage image)
{
    // The image reads the pixels where they are and frees them with itself.
    auto* holder = new QByteArray(std::move(image.pixels));
    // The rows carry no padding, so the stride is given as exactly four bytes per pixel.
    QImage wrapped(
        reinterpret_cast<const uchar*>(holder->constData()), image.width, image.height, qsizetype(image.width) * 4,
        QImage::Format_RGBA8888_Premultiplied, [](void* data) { delete static_cast<QByteArray*>(data); }, holder);
    // X11 frames are sRGB: the tag travels with the image into the files written from it.
    wrapped.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return wrapped;
}

} // namespace

WindowCaptureService::WindowCaptureService(std::shared_ptr<KestrunePlatform::ScreenServer> server)
    : m_server(server ? std::move(server) : KestrunePlatform::X11ScreenServer::shared())
{
    // Made on the GUI thread, so the reading of the toolkit's screens is fresh for later calls
    // from other threads.
    (void)toolkitScreens();
}

// Qt's screens are read on the GUI thread alone, which refreshes the static list; other threads
// get a copy of what it last held. Until the first GUI-thread call the list is empty, and displays
// then end up with the fallback scale.
QList<WindowCaptureService::ToolkitScreen> WindowCaptureService::toolkitScreens()
{
    static std::mutex mutex;
    static QList<ToolkitScreen> lastReading;
    const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Held until the returned copy is made, so no thread copies the list while the GUI thread is
    // rebuilding it.
    const std::lock_guard lock(mutex);
    if (app != nullptr && QThread::currentThread() == app->thread()) {
        lastReading.clear();
        for (const QScreen* screen : QGuiApplication::screens()) {
            const double scale = screen->devicePixelRatio();
            const QRect geometry = screen->geometry();
            // Qt gives the size in points but leaves the corner in place, so only the size is
            // multiplied back: 1280x720 at scale 2 becomes 2560x1440, comparable with the X frame.
            const QSize pixels(int(std::lround(geometry.width() * scale)), int(std::lround(geometry.height() * scale)));
            lastReading.append(ToolkitScreen{QRect(geometry.topLeft(), pixels), scale, screen->name()});
        }
    }
    return lastReading;
}

std::optional<double> WindowCaptureService::displayScale(const ScreenDisplay& display, const QList<ToolkitScreen>& screens)
{
    // A scale divides frames into points: only a finite, positive one will do.
    const auto usable = [](const ToolkitScreen& screen) { return std::isfinite(screen.scale) && screen.scale > 0; };
    for (const ToolkitScreen& screen : screens) {
        if (screen.nativeFrame == display.frame && usable(screen)) {
            return screen.scale;
        }
    }
    // The name is the second chance because rounding can spoil the frame match: a 2560 pixel wide
    // display at scale 1.5 may be reported as 1707 points, which comes back as 2561. Empty names
    // are skipped, or two unnamed screens would pair up.
    for (const ToolkitScreen& screen : screens) {
        if (!display.name.isEmpty() && screen.name == display.name && usable(screen)) {
            return screen.scale;
        }
    }
    write(QString::asprintf("Kestrune: no display mode or screen for display %u", display.id));
    return std::nullopt;
}

WindowCaptureService::WindowScale WindowCaptureService::windowScale(const QRectF& windowFrame,
                                                                    std::optional<double> systemScale,
                                                                    std::uint32_t windowId,
                                                                    const QList<ScaledDisplay>& displays)
{
    const bool systemUsable = systemScale && std::isfinite(*systemScale) && *systemScale > 0;

    std::optional<double> candidate;
    double largest = 0;
    for (const ScaledDisplay& display : displays) {
        // Displays without a scale count here too. If one of them holds most of the window, a
        // display with a smaller share does not step in, and the choice passes to the toolkit's
        // scale.
        largest = std::max(largest, area(windowFrame, display.frame));
    }
    if (largest > 0) {
        for (const ScaledDisplay& display : displays) {
            // Overlaps within half a square point of the largest count as equal, as for mirrored
            // displays or an evenly split window, so float noise does not decide between them.
            if (largest - area(windowFrame, display.frame) > 0.5 || !display.scale) {
                continue;
            }
            const double scale = *display.scale;
            if (!candidate) {
                candidate = scale;
            } else if (!systemUsable) {
                // With nothing to compare against, the larger of the tied scales is taken.
                candidate = std::max(*candidate, scale);
            } else {
                // The tied scale closest to the toolkit's wins, and the larger one at equal
                // distance. For tied scales 1 and 2, a toolkit scale of 1.25 selects 1 (0.25
                // against 0.75), while 1.5 is equally far from both and selects 2.
                const double nearest = std::abs(*candidate - *systemScale);
                const double distance = std::abs(scale - *systemScale);
                if (distance < nearest || (distance == nearest && scale > *candidate)) {
                    candidate = scale;
                }
            }
        }
    }
    // The scales come from the caller, so a chosen value that is zero, negative or not finite is
    // dropped here as if no display had given one.
    if (candidate && !(std::isfinite(*candidate) && *candidate > 0)) {
        candidate.reset();
    }

    if (candidate && !systemUsable) {
        return {*candidate, false};
    }
    if (candidate && systemUsable) {
        // The tolerance absorbs rounding: 1.5 and 1.505 agree, while 1.5 and 2.0 are logged as a
        // disagreement.
        if (std::abs(*candidate - *systemScale) <= 0.01) {
            return {*candidate, true};
        }
        write(QString::asprintf(
            "Kestrune: pointPixelScale %.3f disagrees with display scale %.3f for window %u; using the display scale",
            *systemScale, *candidate, windowId));
        return {*candidate, false};
    }
    if (systemUsable) {
        return {*systemScale, false};
    }
    write(QString::asprintf("Kestrune: no capture scale for window %u, assuming 2x", windowId));
    return {fallbackScale, false};
}

// Displays are converted first because the window loop needs their scales and pixel frames.
ShareableContent WindowCaptureService::makeContent(const KestrunePlatform::ScreenContent& screen,
                                                   const QList<ToolkitScreen>& screens, qint64 ownPid)
{
    ShareableContent content;
    content.ownPid = ownPid;
    content.stackingFrontToBack = screen.stackingFrontToBack;
    for (const ScreenDisplay& display : screen.displays) {
        const std::optional<double> scale = displayScale(display, screens);
        // The frame uses the fallback for a missing scale, but the scale itself is stored as
        // missing, so windowScale can still tell a known scale from an assumed one.
        content.displays.append(ShareableContent::Display{
            display, toPoints(display.frame, display.frame.topLeft(), scale.value_or(fallbackScale)), scale});
    }
    for (const ScreenWindow& window : screen.windows) {
        if (window.layer == ScreenWindow::Layer::desktop) {
            continue;
        }
        // Points on the display that holds most of the window.
        const ShareableContent::Display* home = nullptr;
        // Starting at zero with a strict comparison leaves a window that touches no display
        // without a home, and gives an even split to the display listed first.
        double homeArea = 0;
        for (const ShareableContent::Display& display : content.displays) {
            const double a = area(QRectF(window.frame), QRectF(display.display.frame));
            if (a > homeArea) {
                homeArea = a;
                home = &display;
            }
        }
        // Without a home there is no scale to apply, so the pixel numbers are kept as they are.
        const QRectF frame = home != nullptr
                                 ? toPoints(window.frame, home->display.frame.topLeft(), home->scale.value_or(fallbackScale))
                                 : QRectF(window.frame);
        std::optional<double> systemScale;
        // This goes by the window's centre, not by area, so it can name a different screen than
        // the home display. That independence is what makes it useful as a check in windowScale.
        for (const ToolkitScreen& toolkitScreen : screens) {
            if (toolkitScreen.nativeFrame.contains(window.frame.center())) {
                systemScale = toolkitScreen.scale;
                break;
            }
        }
        content.windows.append(ShareableContent::Window{window, frame, systemScale});
    }
    return content;
}

std::expected<ShareableContent, CaptureServiceError> WindowCaptureService::fetchContent() const
{
    const auto screen = m_server->content();
    if (!screen) {
        return std::unexpected(CaptureServiceError::from(screen.error()));
    }
    // On a worker thread the server's content is new but the toolkit's screens are the last
    // GUI-thread reading.
    return makeContent(*screen, toolkitScreens(), QCoreApplication::applicationPid());
}

std::expected<WindowCaptureService::Targets, CaptureServiceError> WindowCaptureService::shareableTargets(
    double minimumSize) const
{
    const auto content = fetchContent();
    if (!content) {
        return std::unexpected(content.error());
    }
    // Both lists come from one fetch, so they describe the same moment.
    return Targets{displays(*content), windows(*content, minimumSize)};
}

QList<CapturableWindow> WindowCaptureService::windows(const ShareableContent& content, double minimumSize)
{
    // Maps a window id to its place from the front, 0 being frontmost. It stays empty when the
    // order is unknown.
    QHash<std::uint32_t, qsizetype> position;
    if (content.stackingFrontToBack) {
        for (qsizetype i = 0; i < content.stackingFrontToBack->size(); ++i) {
            position.insert(content.stackingFrontToBack->at(i), i);
        }
    }

    QList<CapturableWindow> kept;
    for (const ShareableContent::Window& entry : content.windows) {
        // The height is compared in points and must exceed the minimum: a window 100 pixels high
        // at scale 2 is 50 points, so a minimum of 50 drops it.
        const ScreenWindow& window = entry.window;
        // A window whose owner cannot be found (a remote client, a server without X-Resource) is
        // still a window the user sees, so it stays capturable, with no process.
        if (window.layer != ScreenWindow::Layer::normal || !(entry.frame.height() > minimumSize)
            || (window.pid && *window.pid == content.ownPid)) {
            continue;
        }
        kept.append(CapturableWindow{window.id, window.title, window.appName, entry.frame, window.pid.value_or(0)});
    }
    // Windows missing from the stacking order go last, and the id settles equal places, so the
    // result does not depend on the sort being stable. With the order 7, 3 and windows 3, 5, 7, 4
    // the list becomes 7, 3, 4, 5.
    const auto rank = [&](const CapturableWindow& w) {
        return std::pair(position.value(w.id, std::numeric_limits<qsizetype>::max()), w.id);
    };
    std::sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return kept;
}

QList<CapturableDisplay> WindowCaptureService::displays(const ShareableContent& content)
{
    QList<CapturableDisplay> out;
    for (qsizetype i = 0; i < content.displays.size(); ++i) {
        const ShareableContent::Display& display = content.displays[i];
        // The index is the position within this fetch, so it identifies a display only together
        // with lists made from the same content.
        out.append(CapturableDisplay{i, display.display, display.frame, display.scale.value_or(fallbackScale),
                                     display.display.uuid});
    }
    return out;
}

std::expected<QImage, CaptureServiceError> WindowCaptureService::captureDisplay(const CapturableDisplay& display) const
{
    return captureDisplayArea(display, QRect(QPoint(0, 0), display.screenDisplay.frame.size()));
}

std::expected<QImage, CaptureServiceError> WindowCaptureService::captureDisplayArea(const CapturableDisplay& display,
                                                                                    const QRect& pixels) const
{
    const QRect frame = display.screenDisplay.frame;
    // The area is moved to root coordinates before clipping. On a 1920x1080 display at (1920, 0),
    // an area at (1800, 0) of 200x100 moves to x 3720 and is cut at 3840, leaving 120x100. An area
    // wholly outside reaches the server as an empty rectangle.
    auto image = m_server->captureArea(pixels.translated(frame.topLeft()).intersected(frame));
    if (!image) {
        return std::unexpected(CaptureServiceError::from(image.error()));
    }
    return imageOf(*std::move(image));
}

namespace {

// The pointer leads into the content's own list, so the content must outlive it unchanged. Desktop
// windows were left out of the content, so their ids give windowNotFound.
std::expected<const ShareableContent::Window*, CaptureServiceError> findWindow(const ShareableContent& content,
                                                                              std::uint32_t windowId)
{
    const ShareableContent::Window* window = content.window(windowId);
    if (window == nullptr) {
        return std::unexpected(CaptureServiceError::windowNotFound());
    }
    return window;
}

// Passes missing scales on as missing, unlike displays(), which fills in 2.0; a filled-in value
// would look to windowScale like a real one.
QList<WindowCaptureService::ScaledDisplay> scaledDisplays(const ShareableContent& content)
{
    QList<WindowCaptureService::ScaledDisplay> out;
    for (const ShareableContent::Display& display : content.displays) {
        out.append({display.frame, display.scale});
    }
    return out;
}

// The process id decides, not the name: without one the result is none, and an owned window with
// an empty name gives an empty string.
std::optional<QString> ownerName(const ScreenWindow& window)
{
    return window.pid ? std::optional<QString>(window.appName) : std::nullopt;
}

} // namespace

std::expected<WindowCapture, CaptureServiceError> WindowCaptureService::captureWindow(std::uint32_t windowId,
                                                                                      bool keepsShadow) const
{
    // X11 draws no shadow around windows, so there is none to keep.
    Q_UNUSED(keepsShadow)
    const auto content = fetchContent();
    if (!content) {
        return std::unexpected(content.error());
    }
    const auto window = findWindow(*content, windowId);
    if (!window) {
        return std::unexpected(window.error());
    }
    // A separate request from the lookup above, so a window that closes in between can still fail
    // here.
    auto image = m_server->captureWindow(windowId);
    if (!image) {
        return std::unexpected(CaptureServiceError::from(image.error()));
    }
    const QRectF frame = (*window)->frame;
    return WindowCapture{imageOf(*std::move(image)), frame, frame, ownerName((*window)->window),
                         KestruneKit::WindowShadowFrame::Margin::zero()};
}

std::expected<WindowFrameSource, CaptureServiceError> WindowCaptureService::frameSource(
    const CapturableWindow& forWindow) const
{
    const auto content = fetchContent();
    if (!content) {
        return std::unexpected(content.error());
    }
    const auto window = findWindow(*content, forWindow.id);
    if (!window) {
        return std::unexpected(window.error());
    }
    const ShareableContent::Window& found = **window;
    const WindowScale scale = windowScale(found.frame, found.systemScale, forWindow.id, scaledDisplays(*content));
    // The size handed over is in X pixels, not points: it becomes the fixed size of the frames.
    // The source shares ownership of the server, so it can outlive this service.
    return WindowFrameSource(m_server, forWindow.id, found.frame, found.window.frame.size(), scale.scale,
                             scale.corroborated);
}

std::expected<ResolvedWindow, CaptureServiceError> WindowCaptureService::resolveWindow(std::uint32_t windowId) const
{
    const auto content = fetchContent();
    if (!content) {
        return std::unexpected(content.error());
    }
    const auto window = findWindow(*content, windowId);
    if (!window) {
        return std::unexpected(window.error());
    }
    const ShareableContent::Window& found = **window;
    const WindowScale scale = windowScale(found.frame, found.systemScale, windowId, scaledDisplays(*content));
    // The displays come from the same fetch as the window, so its frame and theirs fit together.
    return ResolvedWindow{found.frame, scale.scale, displays(*content), ownerName(found.window)};
}

} // namespace Kestrune

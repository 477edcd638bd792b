#pragma once

#include "app/capture/CapturableDisplay.h"
#include "app/capture/CapturableWindow.h"
#include "app/capture/CaptureServiceError.h"
#include "app/capture/ResolvedWindow.h"
#include "app/capture/ShareableContent.h"
#include "app/capture/WindowCapture.h"
#include "app/capture/WindowFrameSource.h"
#include "platform/x11/ScreenServer.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace Kestrune {

// The one place that reads the screen for still images: lists the windows and displays a capture
// may target, works out a window's pixels per point, captures single frames of a window or a
// display, and makes the frame source of a scrolling capture.
//
// Every operation fetches what is on screen afresh and blocks until the X server has answered;
// callers on the GUI thread run the captures with QtConcurrent. Safe to call from any thread.
class WindowCaptureService {
public:
    struct Targets {
        QList<CapturableDisplay> displays;
        QList<CapturableWindow> windows;
    };

    // A screen as the GUI toolkit shows it: its frame in X pixels, its pixels per point and name.
    struct ToolkitScreen {
        QRect nativeFrame;
        double scale = 1.0;
        QString name;
    };

    // One display as the window scale rule reads it.
    struct ScaledDisplay {
        QRectF frame;
        std::optional<double> scale;
    };

    struct WindowScale {
        double scale = 2.0;
        bool corroborated = false;
    };

    // Reads the screen through `server`; by default the process-wide X11 one.
    explicit WindowCaptureService(std::shared_ptr<KestrunePlatform::ScreenServer> server = nullptr);

    std::expected<ShareableContent, CaptureServiceError> fetchContent() const;

    // The displays and the windows taller than `minimumSize` points.
    std::expected<Targets, CaptureServiceError> shareableTargets(double minimumSize) const;

    // The windows of `content` that a capture may target, front to back: those with an owning
    // process, in the normal layer (no docks or panels), taller than `minimumSize` points
    // (strictly), and not of this process.
    static QList<CapturableWindow> windows(const ShareableContent& content, double minimumSize);
    // The displays of `content` in its order; 2.0 pixels per point where no scale was found.
    static QList<CapturableDisplay> displays(const ShareableContent& content);

    // The whole display at its pixel size.
    std::expected<QImage, CaptureServiceError> captureDisplay(const CapturableDisplay& display) const;
    // The display's pixels within `pixels` (in its own pixels, from its top-left corner), clipped
    // to the display: the same pixels as that crop of the whole display, without reading the rest
    // of it from the server.
    std::expected<QImage, CaptureServiceError> captureDisplayArea(const CapturableDisplay& display,
                                                                  const QRect& pixels) const;

    // One window with its decorations. X11 windows carry no drop shadow of their own, so with
    // `keepsShadow` the window is captured as without: the image frame equals the window frame
    // and the margins are zero.
    std::expected<WindowCapture, CaptureServiceError> captureWindow(std::uint32_t windowId, bool keepsShadow) const;

    // The frame source of a scrolling capture of the window with `forWindow`'s id.
    std::expected<WindowFrameSource, CaptureServiceError> frameSource(const CapturableWindow& forWindow) const;

    // The window with this id as it is now, with its scale and the displays.
    std::expected<ResolvedWindow, CaptureServiceError> resolveWindow(std::uint32_t windowId) const;

    // Pixels per point of a display: the scale of the toolkit screen with the display's very
    // frame, else of the one with its name; none (logged) when there is no such screen.
    static std::optional<double> displayScale(const KestrunePlatform::ScreenDisplay& display,
                                              const QList<ToolkitScreen>& screens);

    // Pixels per point of a window from the displays it overlaps most, checked against the
    // toolkit's own scale for it (`systemScale`).
    static WindowScale windowScale(const QRectF& windowFrame, std::optional<double> systemScale, std::uint32_t windowId,
                                   const QList<ScaledDisplay>& displays);

    // The content of a screen read with the toolkit's screens: frames in points, scales, and
    // desktop windows left out.
    static ShareableContent makeContent(const KestrunePlatform::ScreenContent& screen,
                                        const QList<ToolkitScreen>& screens, qint64 ownPid);

    // The toolkit's screens now (read on the GUI thread; other threads get the last reading).
    static QList<ToolkitScreen> toolkitScreens();

private:
    std::shared_ptr<KestrunePlatform::ScreenServer> m_server;
};

} // namespace Kestrune

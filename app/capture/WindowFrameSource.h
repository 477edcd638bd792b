#pragma once

#include "app/capture/CaptureServiceError.h"
#include "kit/image/Bitmap.h"
#include "platform/x11/ScreenServer.h"

#include <QRectF>
#include <QSize>

#include <cstdint>
#include <expected>
#include <memory>

namespace Kestrune {

// The frames of one window for a scrolling capture: every call captures the window afresh
// (covered parts included, cursor never drawn), always at the pixel size the window had when the
// source was made, so that all frames of a run have the same size. Immutable, and safe to call
// from several threads at once.
class WindowFrameSource {
public:
    WindowFrameSource(std::shared_ptr<KestrunePlatform::ScreenServer> server, std::uint32_t windowId,
                      QRectF windowFrame, QSize pixelSize, double scale, bool scaleCorroborated);

    // One frame with opaque pixels (alpha as the window gives it where it has an alpha channel).
    // windowNotFound once the window has closed or left the screen.
    std::expected<KestruneKit::Bitmap, CaptureServiceError> captureFrame() const;

    std::uint32_t windowId() const { return m_windowId; }
    // The window's frame in points when the source was made; never refreshed.
    QRectF windowFrame() const { return m_windowFrame; }
    QSize pixelSize() const { return m_pixelSize; }
    // Pixels per point chosen for the window.
    double scale() const { return m_scale; }
    // True only when the display's scale and the toolkit's scale for the window agree.
    bool scaleCorroborated() const { return m_scaleCorroborated; }

private:
    std::shared_ptr<KestrunePlatform::ScreenServer> m_server;
    std::uint32_t m_windowId;
    QRectF m_windowFrame;
    QSize m_pixelSize;
    double m_scale;
    bool m_scaleCorroborated;
};

} // namespace Kestrune

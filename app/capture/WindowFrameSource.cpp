/*
 * Captures one window on demand and returns its pixels as a bitmap of a fixed size. A frame that
 * already fits is moved straight through, and one of another size is stretched to fit.
 */
#include "app/capture/WindowFrameSource.h"

#include <QImage>

namespace Kestrune {

WindowFrameSource::WindowFrameSource(std::shared_ptr<KestrunePlatform::ScreenServer> server, std::uint32_t windowId,
                                     QRectF windowFrame, QSize pixelSize, double scale, bool scaleCorroborated)
    : m_server(std::move(server))
    , m_windowId(windowId)
    , m_windowFrame(windowFrame)
    , m_pixelSize(pixelSize)
    , m_scale(scale)
    , m_scaleCorroborated(scaleCorroborated)
{
}

std::expected<KestruneKit::Bitmap, CaptureServiceError> WindowFrameSource::captureFrame() const
{
    auto captured = m_server->captureWindow(m_windowId);
    if (!captured) {
        return std::unexpected(CaptureServiceError::from(captured.error()));
    }
    KestrunePlatform::ScreenImage& image = *captured;
    // Must come before the bytes are read as an image: a 100x50 frame needs exactly 20000 bytes,
    // and a shorter buffer would be read past its end. The cast keeps the product from overflowing
    // int.
    if (image.pixels.size() != qsizetype(image.width) * image.height * 4) {
        return std::unexpected(CaptureServiceError::conversionFailed());
    }
    // An empty run size turns the resizing off.
    if (QSize(image.width, image.height) == m_pixelSize || m_pixelSize.isEmpty()) {
        return KestruneKit::Bitmap(image.width, image.height, std::move(image.pixels));
    }
    // The window was resized during the run: bring the frame to the run's size, as the rows of
    // all frames are compared and stacked.
    const QImage frame(reinterpret_cast<const uchar*>(image.pixels.constData()), image.width, image.height,
                       image.width * 4, QImage::Format_RGBA8888_Premultiplied);
    // The frame only borrows the captured bytes, so it is used up here while they are alive. The
    // aspect ratio is ignored because the exact size matters more than the shape.
    auto scaled = KestruneKit::Bitmap::fromImage(
        frame.scaled(m_pixelSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    if (!scaled) {
        return std::unexpected(CaptureServiceError::conversionFailed());
    }
    return *std::move(scaled);
}

} // namespace Kestrune

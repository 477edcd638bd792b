/*
 * Turns an error of the screen layer into the service's own and words each kind for the user. A
 * vanished window gets its own kind; any other screen error keeps its detail, which only the last
 * message shows.
 */
#include "app/capture/CaptureServiceError.h"

namespace Kestrune {

CaptureServiceError CaptureServiceError::from(const KestrunePlatform::ScreenError& error)
{
    if (error.kind == KestrunePlatform::ScreenError::Kind::windowGone) {
        return windowNotFound();
    }
    return CaptureServiceError(Kind::screenUnreadable, error.detail);
}

QString CaptureServiceError::text() const
{
    switch (m_kind) {
    case Kind::windowNotFound:
        return QStringLiteral("The window is no longer on screen. It may have closed. Choose a window and try again.");
    case Kind::conversionFailed:
        return QStringLiteral("A captured frame could not be read as an image. Try the capture again.");
    case Kind::screenUnreadable:
        break;
    }
    // Outside the switch, so that every path returns a text.
    return QStringLiteral("The screen could not be read (%1). Try the capture again.").arg(m_detail);
}

} // namespace Kestrune

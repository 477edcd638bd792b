/*
 * Checks the environment and then makes a trial connection, which is closed at once, to choose
 * between no message and one of three messages for the user.
 */
#include "platform/x11/DisplayProbe.h"

#include <QByteArray>

#include <xcb/xcb.h>

namespace KestrunePlatform::DisplayProbe {

std::optional<QString> x11Unavailable()
{
    const QByteArray display = qgetenv("DISPLAY");
    // A DISPLAY of blanks only counts as unset; trimming serves this test alone, and the value is
    // used unchanged below.
    if (display.trimmed().isEmpty()) {
        if (!qgetenv("WAYLAND_DISPLAY").isEmpty()) {
            return QStringLiteral("Kestrune needs an X11 session, and this Wayland session offers no X11 display "
                                  "(DISPLAY is not set).");
        }
        return QStringLiteral("Kestrune needs an X11 session, and no X display was found (DISPLAY is not set).");
    }
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    // Read before disconnecting, which frees the connection object even when connecting failed.
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error != 0) {
        return QStringLiteral("Kestrune needs an X11 session, and the X display \"%1\" cannot be reached.")
            .arg(QString::fromLocal8Bit(display));
    }
    return std::nullopt;
}

} // namespace KestrunePlatform::DisplayProbe

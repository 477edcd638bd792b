#pragma once

#include <QList>
#include <QtGlobal>

namespace KestrunePlatform {

// The application's own connection to the X server (the one Qt's windows live on).
namespace ApplicationDisplay {

// Waits until the server has handled every request the application's windows have made so far (a
// window hidden, a window raised), so that what another connection reads from the screen next
// already shows their effect. False when the application is not on X11.
bool sync();

// Waits, for up to `timeoutMs`, until none of the (hidden) windows shows on screen any more: a
// window manager takes a hidden window's frame down only when it hears of it, after our own
// requests are done. False when some frame is still up at the time limit.
bool waitUntilOffScreen(const QList<quint32>& windows, int timeoutMs);

} // namespace ApplicationDisplay
} // namespace KestrunePlatform

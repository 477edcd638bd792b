#pragma once

namespace KestrunePlatform {

// The application's own connection to the X server (the one Qt's windows live on).
namespace ApplicationDisplay {

// Waits until the server has handled every request the application's windows have made so far (a
// window hidden, a window raised), so that what another connection reads from the screen next
// already shows their effect. False when the application is not on X11.
bool sync();

} // namespace ApplicationDisplay
} // namespace KestrunePlatform

#pragma once

namespace KestrunePlatform {

// Whether a compositing manager runs on the default screen of the display named by DISPLAY, so
// that windows with transparent parts show what lies behind them.
namespace Compositor {

bool running();

} // namespace Compositor
} // namespace KestrunePlatform

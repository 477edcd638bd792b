#pragma once

#include <QString>

#include <optional>

namespace KestrunePlatform {

// Tells, before Qt loads a platform plugin, whether an X11 display can be reached.
namespace DisplayProbe {

// None when the X display named by DISPLAY answers; otherwise one sentence for the user
// saying why Kestrune cannot run here.
std::optional<QString> x11Unavailable();

} // namespace DisplayProbe
} // namespace KestrunePlatform

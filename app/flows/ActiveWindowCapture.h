#pragma once

#include "app/capture/CapturableDisplay.h"
#include "app/capture/CaptureFailure.h"
#include "app/capture/CapturableWindow.h"
#include "app/common/Preferences.h"

#include <QImage>
#include <QList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace Kestrune {

// The two captures that run without the overlay. Each takes over the capture gate claimed by the
// dispatcher and releases it exactly once on every path. Main thread.
namespace ActiveWindowCapture {

// Captures and delivers the front window of the frontmost application, or reports why not.
QCoro::Task<> captureActiveWindow();

// Captures and delivers again the area last captured, on the same display, or reports why not.
QCoro::Task<> repeatLastArea();

// The window the active-window capture takes: the active window itself when it is listed, else the
// first listed (front to back) of its process; with no window active, the first listed of any.
// None for an empty list, and none when the active window is neither listed nor of a listed
// window's process, rather than a window the user was not looking at.
std::optional<CapturableWindow> chooseWindow(const QList<CapturableWindow>& frontToBack,
                                             std::optional<std::uint32_t> activeWindow,
                                             std::optional<std::int32_t> frontmostPid);

// Why the recorded area may not be repeated on the display found under its id; none when it may.
std::optional<CaptureFailure> repeatAreaRefusal(const Preferences::AreaCapture& recorded,
                                                const std::optional<CapturableDisplay>& display);

// The recorded area's pixels in the display image: floor of the origin, ceil of the far edge,
// clipped to the image; none when the area does not fit the display or the crop is empty.
std::optional<QRect> repeatCropRect(const Preferences::AreaCapture& recorded, const CapturableDisplay& display,
                                    QSize imageSize);

} // namespace ActiveWindowCapture
} // namespace Kestrune

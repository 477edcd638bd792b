#pragma once

#include <QPoint>
#include <QRect>

#include <cstdint>
#include <memory>
#include <optional>

namespace KestrunePlatform {

// What a scrolling capture does to another application's window: find it, ask the window
// manager to activate and raise it, move the pointer and turn the wheel. Input goes through the
// XTEST extension as if from the user's devices, so it lands on the window under the pointer.
// Coordinates are root-window pixels. The X11 implementation keeps its own connection; calls
// may come from any thread.
class DesktopControl {
public:
    enum class Wheel { down, up };

    virtual ~DesktopControl() = default;

    // Whether the X server offers XTEST, without which nothing can be posted.
    virtual bool offersSyntheticInput() = 0;
    // The first listed client window of the process whose frame (decorations included) lies
    // within `tolerance` pixels of `frame` on every edge.
    virtual std::optional<std::uint32_t> windowOf(std::int32_t pid, const QRect& frame, int tolerance) = 0;
    // _NET_ACTIVE_WINDOW, as a pager or taskbar asks for it on the user's behalf.
    virtual void activate(std::uint32_t window) = 0;
    // Raises the window above its siblings (the window manager decides).
    virtual void raise(std::uint32_t window) = 0;
    // False when the server refused the motion.
    virtual bool movePointer(QPoint at) = 0;
    // Presses and releases the wheel button (5 down, 4 up) `clicks` times, and returns once the
    // server has taken them all; false when the server refused one.
    virtual bool turnWheel(Wheel wheel, int clicks) = 0;
};

// The desktop on $DISPLAY, made on first use and shared.
std::shared_ptr<DesktopControl> sharedDesktopControl();
// The desktop on a named display (as for xcb_connect).
std::shared_ptr<DesktopControl> makeDesktopControl(const QByteArray& displayName);

} // namespace KestrunePlatform

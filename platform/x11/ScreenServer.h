#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>

namespace KestrunePlatform {

// One monitor of the X screen, in root-window pixels.
struct ScreenDisplay {
    // The RandR output that shows the monitor (a monitor made without an output takes the atom
    // of its name instead).
    std::uint32_t id = 0;
    QString name;
    QRect frame;
    // A UUID derived from the output's EDID; none when the output has no EDID.
    std::optional<QString> uuid;

    friend bool operator==(const ScreenDisplay&, const ScreenDisplay&) = default;
};

// One top-level client window as the window manager lists it.
struct ScreenWindow {
    // How the window asks to be stacked among the others (_NET_WM_WINDOW_TYPE).
    enum class Layer {
        normal,
        dock,    // panels, bars and docks: above every normal window
        desktop, // the desktop's background window
    };

    std::uint32_t id = 0;
    QString title;
    // _NET_WM_PID; none when the window does not name its process.
    std::optional<std::int32_t> pid;
    // The application class from WM_CLASS, else the process name; empty when neither is known.
    QString appName;
    // The window with its window-manager decorations, in root-window pixels.
    QRect frame;
    Layer layer = Layer::normal;

    friend bool operator==(const ScreenWindow&, const ScreenWindow&) = default;
};

// What is on screen now.
struct ScreenContent {
    QList<ScreenDisplay> displays;
    // Viewable client windows in the window manager's client-list order.
    QList<ScreenWindow> windows;
    // Window ids front to back; none when no window manager publishes a stacking order and the
    // root window's children could not be read either.
    std::optional<QList<std::uint32_t>> stackingFrontToBack;
};

// Captured pixels: premultiplied 8-bit RGBA (R, G, B, A bytes), rows back to back, top row first.
struct ScreenImage {
    int width = 0;
    int height = 0;
    QByteArray pixels;
};

struct ScreenError {
    enum class Kind {
        unreachable,   // the X display cannot be reached or dropped the connection
        windowGone,    // the window no longer exists or is not on screen
        captureFailed, // the server refused the request or gave pixels in a layout we cannot read
    };
    Kind kind;
    QString detail;
};

// The screen as a capture service sees it: monitors, windows, the active window and single
// frames. The X11 implementation is X11ScreenServer; tests may hand callers another.
class ScreenServer {
public:
    virtual ~ScreenServer() = default;

    virtual std::expected<ScreenContent, ScreenError> content() = 0;
    // The window the window manager calls active; none when no window is.
    virtual std::expected<std::optional<std::uint32_t>, ScreenError> activeWindow() = 0;
    // The screen as shown, within `area` (root-window pixels, clipped to the screen).
    virtual std::expected<ScreenImage, ScreenError> captureArea(const QRect& area) = 0;
    // One client window with its decorations (its listed frame), including the parts that other
    // windows cover.
    virtual std::expected<ScreenImage, ScreenError> captureWindow(std::uint32_t window) = 0;
};

} // namespace KestrunePlatform

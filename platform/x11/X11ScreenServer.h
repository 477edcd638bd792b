#pragma once

#include "platform/x11/ScreenServer.h"

#include <memory>
#include <mutex>

namespace KestrunePlatform {

// The screen over xcb: monitors from RandR, windows from the window manager's EWMH lists (or the
// root window's children when no window manager runs), frames with MIT-SHM GetImage (plain
// GetImage where the server refuses shared memory).
//
// It keeps a connection of its own, apart from Qt's, so a capture never waits behind the GUI's
// requests; xcb serialises the calls of several threads on it. On that connection it asks the
// Composite extension to keep every top-level window's contents off screen (automatic
// redirection, which the server still paints as usual), so a window can be captured without the
// windows that cover it. The redirection lasts as long as the connection, so it starts when the
// server object is made and is renewed when the connection is.
class X11ScreenServer final : public ScreenServer {
public:
    struct Options {
        // Off: every frame is copied through the X protocol (plain GetImage).
        bool sharedMemory = true;
    };

    // `displayName` as for xcb_connect; empty means $DISPLAY. Connects at once; a failure is
    // reported by the first call and the connection is tried again then.
    explicit X11ScreenServer(QByteArray displayName = {});
    X11ScreenServer(QByteArray displayName, Options options);
    ~X11ScreenServer() override;
    X11ScreenServer(const X11ScreenServer&) = delete;
    X11ScreenServer& operator=(const X11ScreenServer&) = delete;

    // The process-wide server on $DISPLAY.
    static std::shared_ptr<X11ScreenServer> shared();

    std::expected<ScreenContent, ScreenError> content() override;
    std::expected<std::optional<std::uint32_t>, ScreenError> activeWindow() override;
    std::expected<ScreenImage, ScreenError> captureArea(const QRect& area) override;
    std::expected<ScreenImage, ScreenError> captureWindow(std::uint32_t window) override;

    // Whether window captures see past covering windows (the Composite redirection holds).
    bool capturesCoveredWindows();
    // Whether frames come through shared memory (asked for, offered and not refused so far).
    bool copiesThroughSharedMemory();

    // The connection's state; opaque outside the implementation.
    struct Connection;

private:
    std::expected<std::shared_ptr<Connection>, ScreenError> connection();

    QByteArray m_displayName;
    Options m_options;
    std::mutex m_mutex;
    std::shared_ptr<Connection> m_connection;
};

} // namespace KestrunePlatform

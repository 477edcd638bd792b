#pragma once

#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"
#include "platform/x11/ScreenServer.h"

#include <QByteArray>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace KestrunePlatform {

// One picture of a screen stream. `status` 0 is a complete picture; none means the picture could
// not be grabbed (the picture is then empty).
struct ScreenStreamFrame {
    PixelBuffer picture;
    MediaTime time;
    std::optional<int> status;
};

// A live stream of screen pictures over xcb: a capture thread ("kst.rec.grab") grabs with MIT-SHM
// GetImage into a ring of shared segments at a fixed rate, paced by deadlines on the monotonic
// clock (MonotonicClock) and stamped with the frame's time on that clock (whole frames at the
// rate, so consecutive pictures are exactly one frame apart), and a delivery thread ("kst.rec.video") turns each into 32-bit BGRA at
// the configured size, with the pointer drawn in, and hands it on. When every segment of the ring
// waits for delivery the capture thread drops the frame instead of waiting, so a slow receiver
// never holds up the grabbing. Pictures come from a few buffers lent out again once the receiver
// lets go of them (Configuration::picturesInFlight); a receiver that keeps pictures keeps
// copies.
//
// A window is read from its Composite pixmap each frame, covered parts included. For an area,
// the windows of one process can be kept out: X11 cannot hide a window from another client's
// capture, so where such a window lies the picture is rebuilt from the Composite pixmaps of the
// other windows (bottom to top, on black). Without Composite what the screen shows is filmed.
class X11ScreenStream {
public:
    struct Configuration {
        QByteArray displayName; // as for xcb_connect; empty means $DISPLAY
        // Root-window pixels, or a client window (filmed with its window-manager frame).
        std::variant<QRect, std::uint32_t> source;
        // The picture size; a source of another size is placed at the top left, the rest black.
        QSize size;
        int framesPerSecond = 60;
        int queueDepth = 5;
        // Pictures handed on and not yet let go, at most: their buffers are reused once the
        // receiver lets go of them, and a frame that finds every one still held is dropped. The
        // movie writer holds up to five (its queue, the one it encodes, the last one).
        int picturesInFlight = 8;
        bool showsCursor = true;
        // Windows of this process are left out of area pictures.
        std::optional<qint64> excludedPid;
    };

    struct Statistics {
        qint64 grabbed = 0;   // pictures taken from the server
        qint64 delivered = 0; // pictures handed on (grabbed or not)
        qint64 dropped = 0;   // frame times skipped: the ring was full, or every picture still held
        qint64 failed = 0;    // pictures the server would not give
        qint64 late = 0;      // frame times missed because the capture thread fell behind
    };

    using FrameHandler = std::function<void(ScreenStreamFrame)>;
    // Called once, on the capture thread, when the stream ends by itself (window gone, connection
    // lost); no picture follows.
    using FailureHandler = std::function<void(const ScreenError&)>;

    // Connects and checks the source; the stream does not run yet.
    static std::expected<std::unique_ptr<X11ScreenStream>, ScreenError> open(const Configuration& configuration);
    ~X11ScreenStream();
    X11ScreenStream(const X11ScreenStream&) = delete;
    X11ScreenStream& operator=(const X11ScreenStream&) = delete;

    // How many mapped top-level windows (window-manager frames, override-redirect windows) belong
    // to the process, now.
    qint64 windowsOf(qint64 pid);

    // Whether own windows can be rebuilt from what lies beneath (Composite redirection holds).
    bool rebuildsExcludedWindows() const;

    void start(FrameHandler onFrame, FailureHandler onFailure);
    // Stops grabbing, delivers what the ring still holds and returns the stop time on the
    // monotonic clock. Safe to call more than once, and after a failure.
    MediaTime stop();

    Statistics statistics() const;
    // CPU time the capture thread has used so far, in seconds.
    double captureThreadCpuSeconds() const;

    struct State;

private:
    explicit X11ScreenStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace KestrunePlatform

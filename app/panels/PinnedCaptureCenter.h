#pragma once

#include "app/capture/CaptureSession.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Kestrune {

class PinnedCapturePanel;

// The one owner of every pinned capture. It turns a capture session into a pin at the place on
// screen where it was taken, holds the session in the store while the pin lives, keeps the pins in
// the order they were made and closes them one by one, or all at once when the application quits.
// Rectangles are in Qt's global space (y down from the top of the primary screen). Main thread.
class PinnedCaptureCenter {
public:
    static constexpr double fitFraction = 0.9;
    static constexpr double shadowRoom = 60;

    static PinnedCaptureCenter& shared();
    PinnedCaptureCenter();
    ~PinnedCaptureCenter();
    PinnedCaptureCenter(const PinnedCaptureCenter&) = delete;
    PinnedCaptureCenter& operator=(const PinnedCaptureCenter&) = delete;

    // The new pin, already on screen; null when the capture cannot be pinned (no screen, nothing
    // to show). No holder of the session is taken then.
    PinnedCapturePanel* pin(const std::shared_ptr<CaptureSession>& session);
    // Takes the pin off screen and gives its session back; a panel that is not pinned is ignored.
    void close(PinnedCapturePanel* panel);
    // Closes every pin, oldest first.
    void closeAll();

    // The live pins, oldest first; a pin is listed exactly while it is on screen.
    QList<PinnedCapturePanel*> pins() const;

    // A screen as the centre sees it.
    struct Screen {
        QRectF frame;            // the whole screen, in points
        double pixelRatio = 1;   // device pixels per point
        std::optional<quint32> displayNumber; // its RandR output, when known
        friend bool operator==(const Screen&, const Screen&) = default;
    };

    // The screen showing the display with that number; none when absent or unplugged. The first
    // match in the screen list wins.
    std::optional<Screen> screen(std::optional<quint32> displayID) const;
    // Pixels per point of the session's image: image width / source width (rounded to three
    // decimals, at least 0.25) when the source is known, else the screen's pixel ratio.
    static double captureScale(const CaptureSession& session, const Screen& screen);

    // The screens in the system's order and the main one; the application's unless replaced.
    std::function<QList<Screen>()> screens;
    std::function<std::optional<Screen>()> mainScreen;
    // Whether a compositor draws the pins' shadows; asked of the X server unless replaced.
    std::function<bool()> compositing;

    // A rectangle as "{{x, y}, {w, h}}", numbers in their shortest form.
    static QString describeRect(const QRectF& rect);
    // The shortest decimal text that reads back as the same number, always with a fraction
    // ("2.0", "1.333").
    static QString shortestDecimal(double value);

private:
    QList<QPointer<PinnedCapturePanel>> m_pins;
    // Lets the pins' close actions see that their centre is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    std::unique_ptr<QObject> m_quitContext;
};

// Converts between Qt's global space and a space with y upwards from the primary screen's bottom
// edge: (x, H - maxY, width, height) with H the primary screen's height (0 without a screen). The
// same formula goes either way.
QRectF flippedScreenRect(const QRectF& rect);

} // namespace Kestrune

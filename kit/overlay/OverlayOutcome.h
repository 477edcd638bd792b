#pragma once

#include <QRectF>
#include <QtGlobal>

#include <variant>

namespace KestruneKit {

// What the overlay hands back when a pick is made or given up.
struct OverlayOutcome {
    // A rectangle in points in the global coordinate space of the displays' frames.
    struct CaptureRegion {
        QRectF rect;
    };
    struct CaptureWindow {
        quint32 windowID = 0;
    };
    // The display by the index the overlay gave it.
    struct CaptureScreen {
        int displayIndex = 0;
    };
    struct StartScroll {
        quint32 windowID = 0;
    };
    struct Cancelled {};

    using Value = std::variant<CaptureRegion, CaptureWindow, CaptureScreen, StartScroll, Cancelled>;
    Value value;

    static OverlayOutcome captureRegion(const QRectF& rect) { return {CaptureRegion{rect}}; }
    static OverlayOutcome captureWindow(quint32 windowID) { return {CaptureWindow{windowID}}; }
    static OverlayOutcome captureScreen(int displayIndex) { return {CaptureScreen{displayIndex}}; }
    static OverlayOutcome startScroll(quint32 windowID) { return {StartScroll{windowID}}; }
    static OverlayOutcome cancelled() { return {Cancelled{}}; }

    template <typename Case>
    const Case* as() const
    {
        return std::get_if<Case>(&value);
    }

    // Same case and same payload; region rectangles compare exactly by origin and size.
    friend bool operator==(const OverlayOutcome& a, const OverlayOutcome& b);
};

} // namespace KestruneKit

#pragma once

#include <QList>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace Kestrune {

// What one recording films and at which pixel size: a region of one display, a whole display or
// one window. Frames are in points of the global desktop (origin top left); `scale` is pixels
// per point. The builders answer none when there is nothing to film, including frames or scales
// that are not finite and sizes beyond what the movie writer takes.
struct RecordingPlan {
    struct Region {
        qint64 displayIndex = 0;
        // In points, relative to the display's origin; not rounded.
        QRectF sourceRect;
        friend bool operator==(const Region&, const Region&) = default;
    };
    struct Display {
        qint64 displayIndex = 0;
        friend bool operator==(const Display&, const Display&) = default;
    };
    struct Window {
        std::uint32_t id = 0;
        friend bool operator==(const Window&, const Window&) = default;
    };
    using Subject = std::variant<Region, Display, Window>;

    // One display as the overlay lists it.
    struct DisplayEntry {
        qint64 index = 0;
        QRectF frame;
        double scale = 1.0;
    };

    Subject subject;
    int pixelWidth = 1;
    int pixelHeight = 1;
    QRectF frame;
    double scale = 1.0;

    friend bool operator==(const RecordingPlan&, const RecordingPlan&) = default;

    // The first display (in list order) that wholly holds the region films it; the pixel
    // rectangle grows outward to every pixel the region touches.
    static std::optional<RecordingPlan> forRegion(const QRectF& region, const QList<DisplayEntry>& displays);
    // A display or window is filmed at its own size: frame size times scale, cut toward zero.
    static std::optional<RecordingPlan> forDisplay(qint64 index, const QRectF& frame, double scale);
    static std::optional<RecordingPlan> forWindow(std::uint32_t id, const QRectF& frame, double scale);

    // The subject for log lines: "region {{x, y}, {w, h}} on display N", "display N", "window N".
    static QString logText(const Subject& subject);

    // The region's pixels on its display, from the display's origin: left, top, width, height.
    // The same rounding as the plan's pixel size.
    struct PixelRect {
        qint64 left = 0;
        qint64 top = 0;
        qint64 width = 0;
        qint64 height = 0;
    };
    static std::optional<PixelRect> pixelRect(const QRectF& local, double scale);
};

} // namespace Kestrune

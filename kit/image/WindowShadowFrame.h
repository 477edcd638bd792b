#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QtGlobal>

#include <optional>

namespace KestruneKit {

// Where a window lies inside a capture that kept its soft shadow: the fully opaque pixels are the
// window, every pixel that is not fully transparent belongs to the window or its shadow.
namespace WindowShadowFrame {

// Shadow around a window, in points.
struct Margin {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;

    // The margin of captures without a shadow.
    static Margin zero() { return {}; }

    // Whether the margin can be honoured in an image of this size: every side finite and not
    // negative, and the window left with a positive width and height inside it.
    bool fits(QSizeF size) const;

    friend bool operator==(const Margin&, const Margin&) = default;
};

// Rectangles in image pixels, y growing downward from the image's top row.
struct Placement {
    QRectF crop;   // bounding box of every pixel whose alpha is above 0
    QRectF window; // bounding box of every fully opaque pixel, relative to crop's origin

    // The screen rectangle (points) of the cropped image, given the window's own frame on screen
    // (points, top-left origin, y downward) and the pixels per point.
    QRectF shadowedFrame(const QRectF& windowFrame, double scale) const;

    Margin margin(double scale) const;

    friend bool operator==(const Placement&, const Placement&) = default;
};

// The placement in an image expected to hold a window of windowWidth x windowHeight pixels (give
// or take one pixel on each axis); none when the image has no opaque pixel, the opaque region
// does not match the window's size, or a size is below 1.
std::optional<Placement> placement(const QImage& image, qint64 windowWidth, qint64 windowHeight);

} // namespace WindowShadowFrame
} // namespace KestruneKit

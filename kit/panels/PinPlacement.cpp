/*
 * Works out where a pinned image's rectangle goes, first on appearing and then while its edges are
 * dragged. Both calculations reduce to one scale, displayed size over natural size, applied to
 * width and height alike so that the proportions hold. The first placement picks the scale,
 * proposes an origin and then clamps that origin to the screen. A resize turns the drag into a
 * scale, limits it, rounds the size and last derives the origin from the edge that must stay. The
 * functions keep no state: each result depends on the arguments alone.
 */
#include "kit/panels/PinPlacement.h"

#include "kit/core/Rounding.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit {

namespace {

bool isPositiveFinite(double value)
{
    // NaN and infinity are turned away here, before they can reach the divisions in initialFrame.
    return std::isfinite(value) && value > 0;
}

// The proposed origin clamped into [lower, upper]; where the bounds cross, the lower one wins so
// the content's top-left stays visible.
double clampOrigin(double proposed, double lower, double upper)
{
    // The upper bound comes first so that the lower one has the last word: proposed 0 with lower
    // 10 and upper -40 is held at -40, then raised to 10.
    const double held = std::min(upper, proposed);
    return lower > held ? lower : held;
}

} // namespace

namespace PinPlacement {

QRectF initialFrame(QSizeF imageSize, const std::optional<QRectF>& anchor, const WindowShadowFrame::Margin& margin,
                    const QRectF& visibleFrame, double fraction)
{
    const QRectF v = visibleFrame.normalized();
    const double w = imageSize.width();
    const double h = imageSize.height();
    if (!isPositiveFinite(w) || !isPositiveFinite(h) || !(v.width() > 0) || !(v.height() > 0)) {
        return QRectF(v.center(), QSizeF(0, 0));
    }

    // The 1.0 keeps small images at natural size. A 2000 x 1000 image in a 1000 x 800 area at
    // fraction 0.9 gets min(0.72, 0.45, 1) = 0.45, so 900 x 450.
    const double s = std::min(v.height() * fraction / h, std::min(v.width() * fraction / w, 1.0));
    const QSizeF size(w * s, h * s);
    const WindowShadowFrame::Margin m = margin.fits(imageSize) ? margin : WindowShadowFrame::Margin::zero();

    QPointF proposed;
    if (anchor) {
        // The window keeps its place on screen while its shadow margin shrinks with the image.
        const QRectF a = anchor->normalized();
        // With s = 0.5, a left margin of 40 and an anchor at 100, the window began at 140; the
        // origin becomes 120 and the halved margin of 20 puts it at 140 again.
        proposed = QPointF(a.left() + (1 - s) * m.left, a.top() + (1 - s) * m.top);
    } else {
        proposed = v.center() - QPointF(size.width() / 2, size.height() / 2);
    }

    // The shadow may hang over the screen's edge, the window content may not.
    const double lowerX = v.left() - s * m.left;
    const double lowerY = v.top() - s * m.top;
    const double upperX = v.right() - size.width() + s * m.right;
    const double upperY = v.bottom() - size.height() + s * m.bottom;
    return QRectF(QPointF(clampOrigin(proposed.x(), lowerX, upperX), clampOrigin(proposed.y(), lowerY, upperY)),
                  size);
}

QRectF resize(const QRectF& frame, PinResizeEdge edges, QPointF displacement, QSizeF naturalSize,
              double minimumSide, QSizeF maximumSize)
{
    const double nw = naturalSize.width();
    const double nh = naturalSize.height();
    const double width = frame.width();
    const double height = frame.height();
    const bool horizontal = !(edges & (PinResizeEdge::left | PinResizeEdge::right)).isEmpty();
    const bool vertical = !(edges & (PinResizeEdge::bottom | PinResizeEdge::top)).isEmpty();
    if (!(nw > 0) || !(nh > 0) || !(width > 0) || !(height > 0) || (!horizontal && !vertical)) {
        return frame;
    }

    double candidateWidth = width;
    // With both left and right set the two displacements cancel and the width stays as it was.
    if (edges.contains(PinResizeEdge::right)) {
        candidateWidth += displacement.x();
    }
    if (edges.contains(PinResizeEdge::left)) {
        candidateWidth -= displacement.x();
    }
    double candidateHeight = height;
    if (edges.contains(PinResizeEdge::top)) {
        candidateHeight += displacement.y();
    }
    if (edges.contains(PinResizeEdge::bottom)) {
        candidateHeight -= displacement.y();
    }

    const double widthScale = candidateWidth / nw;
    const double heightScale = candidateHeight / nh;
    double scale = 0;
    if (horizontal && vertical) {
        // At a corner the axis that changed the scale more leads; a tie goes to the width.
        const double current = width / nw;
        scale = std::abs(heightScale - current) > std::abs(widthScale - current) ? heightScale : widthScale;
    } else {
        scale = horizontal ? widthScale : heightScale;
    }

    // The shorter natural side sets the floor: 400 x 200 with a minimum side of 50 gives 0.25.
    const double minimumScale = minimumSide / std::min(nw, nh);
    const double maximumScale = std::min(maximumSize.width() / nw, maximumSize.height() / nh);
    // When the limits contradict each other the maximum wins, and no snapping takes place.
    if (maximumScale < minimumScale) {
        scale = maximumScale;
    } else {
        // Snapping precedes the clamp, so a snap to 1 cannot break a maximum of, say, 0.99.
        if (std::abs(scale - 1) <= snapTolerance) {
            scale = 1;
        }
        scale = std::min(std::max(scale, minimumScale), maximumScale);
    }

    const double newWidth = roundHalfAwayFromZero(nw * scale);
    const double newHeight = roundHalfAwayFromZero(nh * scale);
    const bool anchorX = horizontal;
    const bool anchorY = vertical;
    double x = 0;
    if (anchorX) {
        // The origin is derived from the rounded width, so the right edge stays exactly in place
        // during a left drag.
        x = edges.contains(PinResizeEdge::left) ? frame.right() - newWidth : frame.left();
    } else {
        x = frame.center().x() - newWidth / 2;
    }
    double y = 0;
    if (anchorY) {
        y = edges.contains(PinResizeEdge::bottom) ? frame.bottom() - newHeight : frame.top();
    } else {
        y = frame.center().y() - newHeight / 2;
    }
    return QRectF(x, y, newWidth, newHeight);
}

double scale(const QRectF& frame, double imageWidth)
{
    return imageWidth > 0 ? frame.width() / imageWidth : 1;
}

} // namespace PinPlacement
} // namespace KestruneKit

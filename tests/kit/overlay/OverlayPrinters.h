/*
 * Turns rectangles, points, outcomes and selections into text for failed expectations. GoogleTest
 * finds a PrintTo overload by argument-dependent lookup, so each one sits in the namespace of the
 * type it prints. The rectangle operator sets the format that the outcome and selection printers
 * reuse.
 */
#pragma once

#include "kit/overlay/OverlayOutcome.h"
#include "kit/overlay/SelectionGeometry.h"

#include <QRectF>

#include <ostream>

// Readable failure messages for the overlay's values.
inline std::ostream& operator<<(std::ostream& out, const QRectF& r)
{
    return out << "(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}

inline void PrintTo(const QRectF& r, std::ostream* out)
{
    *out << r;
}

inline void PrintTo(const QPointF& p, std::ostream* out)
{
    *out << "(" << p.x() << ", " << p.y() << ")";
}

namespace KestruneKit {

inline void PrintTo(const OverlayOutcome& outcome, std::ostream* out)
{
    // The first case that yields a pointer supplies the payload. Whatever matches no branch prints
    // as cancelled, so a new outcome case needs its own branch here.
    if (const auto* region = outcome.as<OverlayOutcome::CaptureRegion>()) {
        *out << "captureRegion" << region->rect;
    } else if (const auto* window = outcome.as<OverlayOutcome::CaptureWindow>()) {
        *out << "captureWindow(" << window->windowID << ")";
    } else if (const auto* screen = outcome.as<OverlayOutcome::CaptureScreen>()) {
        *out << "captureScreen(" << screen->displayIndex << ")";
    } else if (const auto* scroll = outcome.as<OverlayOutcome::StartScroll>()) {
        *out << "startScroll(" << scroll->windowID << ")";
    } else {
        *out << "cancelled";
    }
}

inline void PrintTo(const SelectionGeometry& geometry, std::ostream* out)
{
    *out << "rect " << geometry.rect() << " anchor (" << geometry.anchor().x() << ", " << geometry.anchor().y() << ")";
}

// Exact rectangle comparison for expectations (QRectF's own == is fuzzy).
inline bool sameRect(const QRectF& a, const QRectF& b)
{
    // There is no tolerance: rectangles a rounding error apart differ, and a NaN coordinate is
    // unequal even to itself.
    return a.x() == b.x() && a.y() == b.y() && a.width() == b.width() && a.height() == b.height();
}

} // namespace KestruneKit

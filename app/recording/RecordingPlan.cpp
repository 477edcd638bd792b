/*
 * Turns a picked region, display or window into a plan with a whole pixel size, or into none. A
 * region is matched to a display, moved into that display's coordinates and rounded outward by
 * pixelRect(); displays and windows share wholeSubject(), which rounds down. Both paths pass their
 * sizes through pixelCount(), so a plan built here has sides from 1 to the writer's maximum.
 */
#include "app/recording/RecordingPlan.h"

#include "kit/media/VideoFileWriter.h"

#include <QLocale>

#include <cmath>

namespace Kestrune {

namespace {

bool finite(const QRectF& r)
{
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

// Containment with closed edges: a region that ends exactly on the display's edge is inside.
bool contains(const QRectF& outer, const QRectF& inner)
{
    return inner.left() >= outer.left() && inner.right() <= outer.right() && inner.top() >= outer.top()
        && inner.bottom() <= outer.bottom();
}

// A pixel count the writer can take, from a product that may be out of range.
std::optional<int> pixelCount(double value)
{
    // NaN fails both comparisons and would slip through them, so finiteness is tested first.
    if (!std::isfinite(value) || value < 1 || value > KestruneKit::VideoFileWriter::maximumSide) {
        return std::nullopt;
    }
    return int(value);
}

QString number(double v)
{
    return QString::number(v, 'f', QLocale::FloatingPointShortest);
}

std::optional<RecordingPlan> wholeSubject(RecordingPlan::Subject subject, const QRectF& frame, double scale)
{
    // The origin plays no part in the size, so this check alone turns away a frame whose x or y is
    // not finite.
    if (!finite(frame) || !std::isfinite(scale)) {
        return std::nullopt;
    }
    // Cut toward zero: a product just below a whole number never rounds up.
    const auto width = pixelCount(std::trunc(frame.width() * scale));
    const auto height = pixelCount(std::trunc(frame.height() * scale));
    if (!width || !height) {
        return std::nullopt;
    }
    return RecordingPlan{std::move(subject), *width, *height, frame, scale};
}

} // namespace

std::optional<RecordingPlan::PixelRect> RecordingPlan::pixelRect(const QRectF& local, double scale)
{
    if (!finite(local) || !std::isfinite(scale)) {
        return std::nullopt;
    }
    // The edges are rounded, not the width: x 10.3 and width 20.4 at scale 2 run from 20.6 to
    // 61.4, so left is 20, right is 62 and the width is 42. Rounding 40.8 up would give 41 and
    // lose a touched pixel.
    const double left = std::floor(local.x() * scale);
    const double top = std::floor(local.y() * scale);
    const double right = std::ceil(local.x() * scale + local.width() * scale);
    const double bottom = std::ceil(local.y() * scale + local.height() * scale);
    const auto width = pixelCount(right - left);
    const auto height = pixelCount(bottom - top);
    // pixelCount() bounds the sides but not the origin; 1e9 keeps left and top well inside what
    // the qint64 casts can hold.
    if (!width || !height || std::fabs(left) > 1e9 || std::fabs(top) > 1e9) {
        return std::nullopt;
    }
    return PixelRect{qint64(left), qint64(top), *width, *height};
}

std::optional<RecordingPlan> RecordingPlan::forRegion(const QRectF& region, const QList<DisplayEntry>& displays)
{
    if (!finite(region)) {
        return std::nullopt;
    }
    for (const DisplayEntry& display : displays) {
        if (!finite(display.frame) || !contains(display.frame, region)) {
            continue;
        }
        const QRectF local = region.translated(-display.frame.x(), -display.frame.y());
        const auto pixels = pixelRect(local, display.scale);
        // The first display that holds the region decides: if its pixel size is refused, later
        // ones are not tried.
        if (!pixels) {
            return std::nullopt;
        }
        // The subject gets the local rectangle while the plan's frame stays global: x 1600 on a
        // display starting at 1512 is kept as 88 and as 1600.
        return RecordingPlan{Region{display.index, local}, int(pixels->width), int(pixels->height), region,
                             display.scale};
    }
    return std::nullopt;
}

std::optional<RecordingPlan> RecordingPlan::forDisplay(qint64 index, const QRectF& frame, double scale)
{
    return wholeSubject(Display{index}, frame, scale);
}

std::optional<RecordingPlan> RecordingPlan::forWindow(std::uint32_t id, const QRectF& frame, double scale)
{
    return wholeSubject(Window{id}, frame, scale);
}

QString RecordingPlan::logText(const Subject& subject)
{
    if (const auto* region = std::get_if<Region>(&subject)) {
        const QRectF& r = region->sourceRect;
        return QStringLiteral("region {{%1, %2}, {%3, %4}} on display %5")
            .arg(number(r.x()), number(r.y()), number(r.width()), number(r.height()))
            .arg(region->displayIndex);
    }
    if (const auto* display = std::get_if<Display>(&subject)) {
        return QStringLiteral("display %1").arg(display->displayIndex);
    }
    return QStringLiteral("window %1").arg(std::get<Window>(subject).id);
}

} // namespace Kestrune

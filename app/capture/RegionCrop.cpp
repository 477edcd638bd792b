/*
 * Cuts the pixels under a selection out of the frozen picture of one display. The selection is
 * matched to a display in global points, that display's index finds the picture, and the points
 * are then shifted to the display's corner and scaled to pixels. Each way out writes a log line.
 */
#include "app/capture/RegionCrop.h"

#include "platform/log/SystemLog.h"

#include <cmath>

namespace Kestrune {

QString rectText(const QRectF& r)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(QString::number(r.x()), QString::number(r.y()), QString::number(r.width()),
             QString::number(r.height()));
}

std::optional<RegionCropResult> cropRegion(const QRectF& rect, const OverlayContext& context)
{
    using KestrunePlatform::SystemLog::write;
    const CapturableDisplay* display = nullptr;
    for (const CapturableDisplay& d : context.displays) {
        // Shared edges count as inside, but a rectangle of zero width or height is never
        // contained.
        if (d.frame.contains(rect)) {
            display = &d;
            break;
        }
    }
    const auto frozen = display ? context.frozenBackdrops.find(display->index) : context.frozenBackdrops.end();
    if (!display || frozen == context.frozenBackdrops.end()) {
        write(u"capture", QStringLiteral("no frozen backdrop contains region %1, ignored").arg(rectText(rect)));
        return std::nullopt;
    }
    const double s = display->scale;
    const QRectF local = rect.translated(-display->frame.topLeft());
    // The far edge is rounded up, not the width: at scale 1.5, local x 10.5 and width 5 span 15.75
    // to 23.25, so the cut runs from 15 to 24. Rounding the width alone would give 8 pixels and
    // lose the last column.
    const double x0 = std::floor(local.x() * s);
    const double y0 = std::floor(local.y() * s);
    const double width = std::ceil(local.x() * s + local.width() * s) - x0;
    const double height = std::ceil(local.y() * s + local.height() * s) - y0;
    const QRect cut = QRect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(width),
                            static_cast<int>(height))
                          .intersected(frozen->rect());
    if (cut.isEmpty()) {
        write(u"capture", QStringLiteral("empty region crop, ignored"));
        return std::nullopt;
    }
    write(u"capture", QStringLiteral("region crop display %1").arg(display->index));
    return RegionCropResult{frozen->copy(cut), *display};
}

} // namespace Kestrune

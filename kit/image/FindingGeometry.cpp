#include "kit/image/FindingGeometry.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit::FindingGeometry {

QRectF imageRect(const Finding& finding, qint64 imageWidth, qint64 imageHeight, double padding)
{
    const QRectF& box = finding.boundingBox;
    const double W = double(imageWidth);
    const double H = double(imageHeight);
    // The origin is taken as stored, the size standardised (a detector may report a negative size).
    const double width = std::abs(box.width()) * W;
    const double height = std::abs(box.height()) * H;
    double left = box.x() * W - padding;
    double top = (1 - box.y() - std::abs(box.height())) * H - padding;
    double right = left + width + 2 * padding;
    double bottom = top + height + 2 * padding;
    if (finding.room) {
        // The growth stops at the edge of the room (halfway to the neighbouring text); the box
        // itself is never cut.
        const QRectF& room = *finding.room;
        const double roomLeft = room.x() * W;
        const double roomTop = (1 - room.y() - std::abs(room.height())) * H;
        const double roomRight = roomLeft + std::abs(room.width()) * W;
        const double roomBottom = roomTop + std::abs(room.height()) * H;
        left = std::max(left, std::min(roomLeft, left + padding));
        top = std::max(top, std::min(roomTop, top + padding));
        right = std::min(right, std::max(roomRight, right - padding));
        bottom = std::min(bottom, std::max(roomBottom, bottom - padding));
    }

    // A padding that shrinks the box past nothing, a box that misses the image, and numbers that
    // are not finite (boxes come from detectors) all leave nothing of the finding on the image.
    const double x1 = std::max(left, 0.0);
    const double y1 = std::max(top, 0.0);
    const double x2 = std::min(right, W);
    const double y2 = std::min(bottom, H);
    const bool finite = std::isfinite(x1) && std::isfinite(y1) && std::isfinite(x2) && std::isfinite(y2);
    if (!finite || right < left || bottom < top || x2 < x1 || y2 < y1) {
        return QRectF(0, 0, 0, 0);
    }
    return QRectF(x1, y1, x2 - x1, y2 - y1);
}

} // namespace KestruneKit::FindingGeometry

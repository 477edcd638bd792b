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
    const double left = box.x() * W - padding;
    const double top = (1 - box.y() - std::abs(box.height())) * H - padding;
    const double right = left + width + 2 * padding;
    const double bottom = top + height + 2 * padding;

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

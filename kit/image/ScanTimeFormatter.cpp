#include "kit/image/ScanTimeFormatter.h"

#include "kit/core/Rounding.h"

#include <cmath>
#include <limits>

namespace KestruneKit::ScanTimeFormatter {

QString string(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0) {
        return QStringLiteral("00:00:00.00");
    }
    const double hundredths = roundHalfAwayFromZero(seconds * 100);
    // A duration beyond a 64-bit count of hundredths (billions of years) is shown as the largest
    // such count rather than converted out of range.
    constexpr double limit = 9223372036854775807.0; // 2^63, just above the largest qint64
    const qint64 c = hundredths >= limit ? std::numeric_limits<qint64>::max() : qint64(hundredths);
    const qint64 hours = c / 360000;
    const qint64 minutes = c / 6000 - hours * 60;
    const qint64 secs = c / 100 - (c / 6000) * 60;
    return QString::asprintf("%02lld:%02lld:%02lld.%02lld", static_cast<long long>(hours),
                             static_cast<long long>(minutes), static_cast<long long>(secs),
                             static_cast<long long>(c % 100));
}

} // namespace KestruneKit::ScanTimeFormatter

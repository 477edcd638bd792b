/*
 * Holds two optional points and derives everything else from them on demand. begin has to run
 * before update, because an update without an anchor is dropped. measurement turns the points into
 * rounded distances, and both readouts are built on it, so they answer none whenever it does.
 */
#include "kit/overlay/MeasureModel.h"

#include "kit/core/RectMath.h"
#include "kit/core/Rounding.h"

#include <cmath>

namespace KestruneKit {

namespace {

bool equalPoints(const std::optional<QPointF>& a, const std::optional<QPointF>& b)
{
    if (a.has_value() != b.has_value()) {
        return false;
    }
    // Presence matches by now, so testing a alone tells whether both can be dereferenced; two
    // absent points are equal.
    return !a || RectMath::exactlyEqual(*a, *b);
}

// |b - a| rounded half away from zero; none when not finite or beyond what a distance on any
// screen or image could be (2^52, where every double is still a whole number).
std::optional<qint64> wholeDistance(double a, double b)
{
    const double rounded = roundHalfAwayFromZero(std::abs(b - a));
    // The finite test also stops NaN, which would pass the comparison with the limit, and the
    // limit keeps the cast below inside the range of qint64.
    if (!std::isfinite(rounded) || rounded > 4503599627370496.0) {
        return std::nullopt;
    }
    return static_cast<qint64>(rounded);
}

} // namespace

void MeasureModel::begin(QPointF point)
{
    m_anchorPoint = point;
    m_measurePoint.reset();
}

void MeasureModel::update(QPointF point)
{
    if (m_anchorPoint) {
        m_measurePoint = point;
    }
}

void MeasureModel::reset()
{
    m_anchorPoint.reset();
    m_measurePoint.reset();
}

std::optional<MeasureModel::Measurement> MeasureModel::measurement() const
{
    if (!m_anchorPoint || !m_measurePoint) {
        return std::nullopt;
    }
    const auto dx = wholeDistance(m_anchorPoint->x(), m_measurePoint->x());
    const auto dy = wholeDistance(m_anchorPoint->y(), m_measurePoint->y());
    if (!dx || !dy) {
        return std::nullopt;
    }
    const double x = static_cast<double>(*dx);
    const double y = static_cast<double>(*dy);
    // Uses the rounded sides so that the three shown numbers agree: 2.6 and 4.4 become 3 and 4 and
    // give 5.0, where the raw sides would give 5.1.
    return Measurement{*dx, *dy, std::sqrt(x * x + y * y)};
}

std::optional<QString> MeasureModel::readout() const
{
    const auto m = measurement();
    if (!m) {
        return std::nullopt;
    }
    return QString::asprintf("DX %lld  DY %lld  D %.1f", static_cast<long long>(m->dx),
                             static_cast<long long>(m->dy), m->distance);
}

std::optional<QString> MeasureModel::readout(const std::optional<QString>& hex) const
{
    auto text = readout();
    // A missing measurement gives none even with a colour; a missing or empty colour leaves the
    // plain text.
    if (!text || !hex || hex->isEmpty()) {
        return text;
    }
    QString colour = hex->toUpper();
    if (!colour.startsWith(u'#')) {
        colour.prepend(u'#');
    }
    return *text + QStringLiteral(" \u00B7 ") + colour;
}

bool operator==(const MeasureModel& a, const MeasureModel& b)
{
    return equalPoints(a.m_anchorPoint, b.m_anchorPoint) && equalPoints(a.m_measurePoint, b.m_measurePoint);
}

} // namespace KestruneKit

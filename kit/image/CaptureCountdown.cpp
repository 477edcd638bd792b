#include "kit/image/CaptureCountdown.h"

#include "kit/core/Rounding.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit {

namespace {
// 2^53, the largest integer up to which every integer is exactly a double.
constexpr qint64 largestExactInteger = qint64(1) << 53;
} // namespace

void CaptureCountdown::start(qint64 seconds, double now)
{
    cancel();
    if (!std::isfinite(now) || seconds > largestExactInteger) {
        return;
    }
    const qint64 s = std::max<qint64>(seconds, 0);
    const double sum = now + double(s);
    // Far from zero a double cannot hold now + s exactly; a deadline that lost whole seconds would
    // fire at the wrong moment, so refuse it.
    if (roundHalfAwayFromZero(sum - now) != double(s)) {
        return;
    }
    m_deadline = sum;
    m_requestedSeconds = s;
}

CaptureCountdownTick CaptureCountdown::tick(double now)
{
    if (!m_deadline) {
        return CaptureCountdownTick::idle();
    }
    if (!std::isfinite(now)) {
        return CaptureCountdownTick::counting(m_requestedSeconds > 0 ? m_requestedSeconds : 1);
    }
    if (now >= *m_deadline) {
        cancel();
        return CaptureCountdownTick::fired();
    }
    // Compared in doubles: deadline - now may be far beyond any integer when the clock jumped back.
    const double remaining = std::ceil(*m_deadline - now);
    const double shown = std::min(double(m_requestedSeconds), remaining);
    return CaptureCountdownTick::counting(shown >= 1 ? qint64(shown) : 1);
}

void CaptureCountdown::cancel()
{
    m_deadline.reset();
    m_requestedSeconds = 0;
}

} // namespace KestruneKit

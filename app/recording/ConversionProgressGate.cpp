/*
 * Thins progress reports by time and hands the newest one to another thread's event loop, merging
 * those that arrive before the queued call runs.
 */
#include "app/recording/ConversionProgressGate.h"

#include <cmath>

namespace Kestrune {

ConversionProgressGate::ConversionProgressGate(std::function<Clock::time_point()> now)
    : m_now(std::move(now))
{
}

bool ConversionProgressGate::admit(double fraction)
{
    const Clock::time_point now = m_now();
    const std::lock_guard guard(m_lock);
    const bool admitted = fraction >= 1.0 || std::isnan(fraction) || !m_lastAdmitted
                          || now - *m_lastAdmitted >= std::chrono::milliseconds(100);
    if (admitted) {
        // Dropped reports leave the time alone: after one admitted at 0 ms, 60 ms is dropped and
        // 100 ms passes.
        m_lastAdmitted = now;
    }
    return admitted;
}

ProgressChannel::ProgressChannel(QObject* context, std::function<void(double)> receive)
    : m_context(context)
    , m_receive(std::move(receive))
    , m_latest(0.0)
{
}

void ProgressChannel::send(double fraction)
{
    m_latest.store(fraction);
    m_waiting.store(true);
    if (m_scheduled.exchange(true)) {
        return;
    }
    QObject* context = m_context.data();
    if (context == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(context, [self = shared_from_this()] { self->drain(); }, Qt::QueuedConnection);
}

void ProgressChannel::drain()
{
    // Cleared before the waiting flag is read; in the other order, a value sent in between could
    // be left without a drain.
    m_scheduled.store(false);
    if (!m_waiting.exchange(false)) {
        return;
    }
    m_receive(m_latest.load());
}

} // namespace Kestrune

#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Kestrune {

// Thins a conversion's progress reports to about ten a second: a fraction is let through when
// nothing was let through yet or 0.1 s has passed since the last one; 1 (the end) and a value
// that is not a number always pass. Safe from any thread.
class ConversionProgressGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConversionProgressGate(std::function<Clock::time_point()> now = [] { return Clock::now(); });

    bool admit(double fraction);

private:
    std::mutex m_lock;
    std::function<Clock::time_point()> m_now;
    std::optional<Clock::time_point> m_lastAdmitted;
};

// Carries the newest progress fraction from a worker thread to the main thread: one atomic
// latest value, drained by a queued call on `context`'s thread. A value that arrives before the
// drain replaces the one waiting, so the receiver never sees a stale fraction.
class ProgressChannel : public std::enable_shared_from_this<ProgressChannel> {
public:
    // Held by a shared pointer: each queued drain keeps the channel alive until it has run.
    ProgressChannel(QObject* context, std::function<void(double)> receive);

    // From any thread.
    void send(double fraction);

private:
    void drain();

    QPointer<QObject> m_context;
    std::function<void(double)> m_receive;
    std::atomic<double> m_latest;
    std::atomic<bool> m_waiting = false;
    std::atomic<bool> m_scheduled = false;
};

} // namespace Kestrune

#include "app/panels/CardClock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cmath>

namespace Kestrune {

namespace {

class SystemCardClock final : public CardClock {
public:
    SystemCardClock() { m_elapsed.start(); }

    double now() const override { return double(m_elapsed.nsecsElapsed()) / 1e9; }

    Timer schedule(double seconds, std::function<void()> fire) override
    {
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
        timer->start(int(std::lround(std::max(seconds, 0.0) * 1000)));
        // The callback may drop the handle while it runs: delete the timer later, never in its own signal.
        return Timer(timer, [](void* pointer) {
            auto* doomed = static_cast<QTimer*>(pointer);
            doomed->stop();
            doomed->deleteLater();
        });
    }

private:
    QElapsedTimer m_elapsed;
};

} // namespace

std::shared_ptr<CardClock> CardClock::system()
{
    static const auto clock = std::make_shared<SystemCardClock>();
    return clock;
}

} // namespace Kestrune

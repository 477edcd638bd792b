#pragma once

#include "app/overlay/CountdownHUDPanel.h"
#include "kit/image/CaptureCountdown.h"
#include "platform/x11/EscapeKeyMonitor.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

namespace Kestrune {

// The delayed capture: triggered, it claims the capture gate, counts down the seconds the
// settings ask for on a panel at the top of the screen, and then hands its claim to `onFire`,
// which opens the area overlay. Triggering again or Escape cancels and gives the claim back.
// The number shown is always worked out from the clock, so late ticks never stretch the count.
// Main thread only.
class DelayedCaptureController : public QObject {
    Q_OBJECT
public:
    // Seconds of a monotonic clock.
    using Clock = std::function<double()>;
    using EscapeMonitorFactory = std::function<std::unique_ptr<KestrunePlatform::EscapeKeyMonitor>()>;

    static DelayedCaptureController& shared();
    // CLOCK_MONOTONIC in seconds.
    static double monotonicNow();

    explicit DelayedCaptureController(Clock clock = monotonicNow,
                                      EscapeMonitorFactory escapeMonitor = [] {
                                          return KestrunePlatform::EscapeKeyMonitor::create();
                                      });
    ~DelayedCaptureController() override;

    // Runs when the countdown ends, holding the controller's claim of the gate; true when the
    // successor took the claim over.
    std::function<bool()> onFire;

    // Arms the countdown when it is disarmed, else cancels it.
    void trigger();
    void arm();
    void tick();
    void fire();
    // Disarms, tears down and gives the claim back (Escape on the panel).
    void cancel();
    // Stops the timer and dismisses the panel.
    void teardown();

    bool isArmed() const { return m_countdown.deadline().has_value(); }
    bool holdsGate() const { return m_holdsGate; }
    CountdownHUDPanel* hud() const { return m_hud; }
    bool timerRunning() const { return m_timer != nullptr; }

    static constexpr int tickMilliseconds = 100;

private:
    void releaseGateIfHeld();

    Clock m_clock;
    EscapeMonitorFactory m_escapeMonitor;
    KestruneKit::CaptureCountdown m_countdown;
    QPointer<QTimer> m_timer;
    QPointer<CountdownHUDPanel> m_hud;
    bool m_holdsGate = false;
};

} // namespace Kestrune

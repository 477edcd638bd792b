/*
 * Runs a delayed capture from the trigger to the handoff. Arming claims the gate, starts the
 * countdown and puts up the panel and a repeating timer; every tick then asks the countdown for
 * its state and updates the number, fires or clears up. m_holdsGate records whether this object
 * still owes the gate a release. Tearing down leaves the claim alone, so the callers decide
 * whether it is given back or handed on.
 */
#include "app/overlay/DelayedCaptureController.h"

#include "app/capture/CaptureGate.h"
#include "app/common/Preferences.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/ApplicationDisplay.h"

#include <ctime>
#include <limits>

namespace Kestrune {

namespace {

void log(const QString& message) { KestrunePlatform::SystemLog::write(u"capture", message); }

} // namespace

DelayedCaptureController& DelayedCaptureController::shared()
{
    // Allocated and never deleted, so no destructor runs during static destruction, when the Qt
    // application may already be gone.
    static DelayedCaptureController* controller = new DelayedCaptureController;
    return *controller;
}

double DelayedCaptureController::monotonicNow()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

DelayedCaptureController::DelayedCaptureController(Clock clock, EscapeMonitorFactory escapeMonitor)
    : m_clock(std::move(clock))
    , m_escapeMonitor(std::move(escapeMonitor))
{
}

DelayedCaptureController::~DelayedCaptureController()
{
    teardown();
}

void DelayedCaptureController::releaseGateIfHeld()
{
    if (m_holdsGate) {
        // Cleared before the release, so a second call finds nothing to give back.
        m_holdsGate = false;
        CaptureGate::release();
    }
}

void DelayedCaptureController::trigger()
{
    if (!isArmed()) {
        arm();
        return;
    }
    log(QStringLiteral("delayed capture cancelled by re-trigger"));
    cancel();
}

void DelayedCaptureController::arm()
{
    // The claim comes first: when it is refused, no countdown, panel or timer has been started
    // that would need undoing.
    if (!CaptureGate::claim()) {
        return;
    }
    m_holdsGate = true;
    m_countdown.start(Preferences::delayedCaptureSeconds(), m_clock());
    // Ticking at once gives the number the panel opens with and shows whether the countdown runs
    // at all on this clock reading.
    const KestruneKit::CaptureCountdownTick first = m_countdown.tick(m_clock());
    if (first.kind != KestruneKit::CaptureCountdownTick::Kind::counting) {
        log(QStringLiteral("delayed capture not armed, clock unusable"));
        m_countdown.cancel();
        teardown();
        releaseGateIfHeld();
        return;
    }
    std::unique_ptr<KestrunePlatform::EscapeKeyMonitor> monitor = m_escapeMonitor ? m_escapeMonitor() : nullptr;
    // Must be read before the next line moves the monitor away, which leaves the pointer null.
    const bool escapeCancels = monitor != nullptr;
    auto* hud = new CountdownHUDPanel(first.secondsRemaining, escapeCancels, std::move(monitor));
    QPointer<DelayedCaptureController> self(this);
    hud->onCancel = [self] {
        if (self) {
            self->cancel();
        }
    };
    hud->show();
    m_hud = hud;

    // A QTimer keeps firing in the nested event loop of an open menu as well.
    m_timer = new QTimer(this);
    m_timer->setInterval(tickMilliseconds);
    connect(m_timer, &QTimer::timeout, this, [this] { tick(); });
    m_timer->start();
    log(QStringLiteral("delayed capture armed for %1s").arg(Preferences::delayedCaptureSeconds()));
}

void DelayedCaptureController::tick()
{
    const KestruneKit::CaptureCountdownTick now = m_countdown.tick(m_clock());
    switch (now.kind) {
    case KestruneKit::CaptureCountdownTick::Kind::counting:
        if (m_hud) {
            m_hud->plate()->setSecondsRemaining(now.secondsRemaining);
        }
        return;
    case KestruneKit::CaptureCountdownTick::Kind::fired:
        fire();
        return;
    case KestruneKit::CaptureCountdownTick::Kind::idle:
        teardown();
        releaseGateIfHeld();
        return;
    }
}

void DelayedCaptureController::fire()
{
    // Stops the timer before anything else, so no further tick can fire during the handoff.
    teardown();
    // The panel must be off the screen before the overlay freezes it, and the screen is read on
    // another connection.
    KestrunePlatform::ApplicationDisplay::sync();
    log(QStringLiteral("delayed capture firing"));
    const bool held = m_holdsGate;
    // From here the claim is tracked by this call alone; a cancel that runs inside onFire cannot
    // release a gate the successor has taken.
    m_holdsGate = false;
    if (!held) {
        // Only a claim this controller holds is handed over; without one the overlay gets a claim
        // of its own, or does not open when someone else has the gate.
        log(QStringLiteral("handoff with no claim held, ignored"));
        if (!CaptureGate::claim()) {
            return;
        }
    }
    // With no handler, or one that answers false, the claim is still ours and has to be released
    // here.
    if (!onFire || !onFire()) {
        log(QStringLiteral("handoff refused by successor, releasing"));
        CaptureGate::release();
    }
}

void DelayedCaptureController::cancel()
{
    if (!isArmed()) {
        return;
    }
    // Dropping the countdown first makes isArmed() false, so a nested cancel returns early.
    m_countdown.cancel();
    teardown();
    releaseGateIfHeld();
    log(QStringLiteral("delayed capture cancelled"));
}

void DelayedCaptureController::teardown()
{
    if (m_timer) {
        m_timer->stop();
        // Deleted later because teardown can run inside this timer's own timeout, through tick();
        // likewise the panel below, whose onCancel leads here.
        m_timer->deleteLater();
    }
    m_timer = nullptr;
    if (m_hud) {
        m_hud->dismiss();
        m_hud->deleteLater();
    }
    m_hud = nullptr;
}

} // namespace Kestrune

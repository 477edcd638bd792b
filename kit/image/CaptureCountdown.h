#pragma once

#include <QtGlobal>

#include <optional>

namespace KestruneKit {

// The result of one tick of a capture countdown.
struct CaptureCountdownTick {
    enum class Kind {
        counting, // still counting; secondsRemaining (at least 1) is the number to show
        idle,     // not armed
        fired,    // the deadline has been reached and the countdown has disarmed itself
    };

    Kind kind = Kind::idle;
    qint64 secondsRemaining = 0; // only for counting

    static CaptureCountdownTick counting(qint64 secondsRemaining) { return {Kind::counting, secondsRemaining}; }
    static CaptureCountdownTick idle() { return {Kind::idle, 0}; }
    static CaptureCountdownTick fired() { return {Kind::fired, 0}; }

    friend bool operator==(const CaptureCountdownTick&, const CaptureCountdownTick&) = default;
};

// The clock-free arithmetic of the delayed capture's countdown. The caller passes the time as a
// monotonic clock in seconds and drives the ticks from its own timer.
class CaptureCountdown {
public:
    // A new countdown is disarmed.
    CaptureCountdown() = default;

    // Arms for a whole number of seconds from `now`. Disarms instead when `now` is not finite, when
    // `seconds` exceeds what a double holds exactly, or when `now` is so large that adding the
    // seconds would lose whole seconds. Negative seconds arm for 0 (the next tick fires).
    void start(qint64 seconds, double now);

    // The state at `now`; disarms when the deadline has been reached (the exact deadline counts).
    CaptureCountdownTick tick(double now);

    void cancel();

    // The clock value at which the countdown fires; none when disarmed.
    std::optional<double> deadline() const { return m_deadline; }
    // The seconds asked for when armed; 0 whenever disarmed.
    qint64 requestedSeconds() const { return m_requestedSeconds; }

    friend bool operator==(const CaptureCountdown&, const CaptureCountdown&) = default;

private:
    std::optional<double> m_deadline;
    qint64 m_requestedSeconds = 0;
};

} // namespace KestruneKit

#pragma once

#include <functional>
#include <memory>

namespace Kestrune {

// The time source of a corner card's dwell and copy confirmation. Tests hand the card a clock
// they move by hand, so a 6-second dwell needs no 6-second wait. Main thread.
class CardClock {
public:
    // Dropping the handle cancels the timer.
    using Timer = std::shared_ptr<void>;

    virtual ~CardClock() = default;
    // Seconds on a monotonic scale.
    virtual double now() const = 0;
    // Calls `fire` once, on the main thread, `seconds` from now, unless the handle is gone.
    virtual Timer schedule(double seconds, std::function<void()> fire) = 0;

    // The real clock: a monotonic timer and Qt's single-shot timers.
    static std::shared_ptr<CardClock> system();
};

} // namespace Kestrune

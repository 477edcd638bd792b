#pragma once

#include <functional>

namespace Kestrune {

// Lets one capture run at a time. Every entry that starts a capture claims the gate and drops its
// request when the gate is taken; the holder of a claim releases it exactly once. A showing
// failure alert holds the gate too. Main thread only.
namespace CaptureGate {

bool isBusy();

// Takes the gate when it is free; when busy, logs "Kestrune capture: gate busy, ignored" and
// gives false.
bool claim();

// Frees the gate, then runs the waiters queued until now, in the order they were added. A waiter
// may claim the gate, report a failure or release again; waiters added meanwhile wait for the
// next release.
void release();

// Queues work for the next release. Callers test isBusy() first and run at once when free.
void whenReleased(std::function<void()> waiter);

} // namespace CaptureGate
} // namespace Kestrune

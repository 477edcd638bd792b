/*
 * Waiting and linking both rest on stop tokens, so a stop request ends a sleep at once and passes
 * from a parent to its group.
 */
#include "kit/core/Cancellation.h"

#include <condition_variable>

namespace KestruneKit {

bool cancellableSleep(std::chrono::nanoseconds duration, const std::stop_token& token)
{
    if (token.stop_requested()) {
        return false;
    }
    if (duration <= std::chrono::nanoseconds::zero()) {
        return true;
    }
    // Local to the call, so nobody notifies it: only the deadline or the token ends the wait.
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    // Waits until the deadline or a stop request, whichever comes first.
    return !wake.wait_for(guard, token, duration, [] { return false; }) && !token.stop_requested();
}

LinkedStopSource::LinkedStopSource(const std::stop_token& parent)
    : m_link(parent, [source = m_source]() mutable { source.request_stop(); })
{
}

} // namespace KestruneKit

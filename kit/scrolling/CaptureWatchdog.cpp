/*
 * Lets several threads compete to resume one waiting caller. Under the lock, a result is either
 * dropped, parked until the continuation arrives, or paired with the continuation, which is moved
 * out of the fields. Whoever makes that pairing sets m_resumed before unlocking, then stops both
 * racing threads and calls the continuation on its own thread.
 */
#include "kit/scrolling/CaptureWatchdog.h"

#include "kit/core/Cancellation.h"

namespace KestruneKit {

void CaptureWatchdog::finish(Result result)
{
    Continuation continuation;
    std::optional<std::stop_source> capture;
    std::optional<std::stop_source> timeout;
    {
        const std::lock_guard guard(m_lock);
        if (m_resumed) {
            return;
        }
        if (!m_continuation) {
            if (!m_pendingResult) {
                m_pendingResult = std::move(result); // the first early result stays
            }
            return;
        }
        // Moving the fields into locals lets them be used after the lock is released.
        continuation = std::exchange(m_continuation, nullptr);
        m_resumed = true;
        capture = std::exchange(m_capture, std::nullopt);
        timeout = std::exchange(m_timeout, std::nullopt);
    }
    resume(std::move(continuation), std::move(capture), std::move(timeout), std::move(result));
}

void CaptureWatchdog::install(Continuation continuation, std::stop_source capture, std::stop_source timeout)
{
    std::optional<Result> result;
    {
        const std::lock_guard guard(m_lock);
        if (!m_pendingResult) {
            m_continuation = std::move(continuation);
            m_capture = std::move(capture);
            m_timeout = std::move(timeout);
            return;
        }
        // Set before unlocking, so a result arriving during the resume below is dropped.
        m_resumed = true;
        result = std::move(m_pendingResult);
        m_pendingResult.reset();
    }
    resume(std::move(continuation), std::move(capture), std::move(timeout), std::move(*result));
}

void CaptureWatchdog::cancel()
{
    finish(std::make_exception_ptr(CancellationError()));
}

void CaptureWatchdog::resume(Continuation continuation, std::optional<std::stop_source> capture,
                             std::optional<std::stop_source> timeout, Result result)
{
    // Outside the lock: no foreign code runs under it.
    if (capture) {
        capture->request_stop();
    }
    if (timeout) {
        timeout->request_stop();
    }
    continuation(std::move(result));
}

} // namespace KestruneKit

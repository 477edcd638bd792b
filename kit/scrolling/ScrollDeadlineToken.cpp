/*
 * Keeps the first reason tripped under a mutex, so scans can poll it while another thread sets it.
 */
#include "kit/scrolling/ScrollDeadlineToken.h"

namespace KestruneKit {

void ScrollDeadlineToken::trip(ScrollScanInterrupt reason)
{
    const std::lock_guard guard(m_lock);
    if (!m_tripped) {
        m_tripped = reason;
    }
}

std::optional<ScrollScanInterrupt> ScrollDeadlineToken::interrupt() const
{
    const std::lock_guard guard(m_lock);
    return m_tripped;
}

std::optional<ScrollScanInterrupt> ScrollDeadlineToken::pendingInterrupt(const std::stop_token& cancellation,
                                                                         const ScrollDeadlineToken* deadline)
{
    // Cancellation wins even when the token already holds a deadline; a null token counts as not
    // tripped.
    if (cancellation.stop_requested()) {
        return ScrollScanInterrupt::cancelled;
    }
    return deadline ? deadline->interrupt() : std::nullopt;
}

} // namespace KestruneKit

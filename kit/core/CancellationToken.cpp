/*
 * Cancelling sets one flag, and asking walks from a token's own flag up through its parents, so
 * cancellation travels down to children but not up.
 */
#include "kit/core/CancellationToken.h"

namespace KestruneKit {

CancellationToken::CancellationToken()
    : m_state(std::make_shared<State>())
{
}

void CancellationToken::cancel() const
{
    m_state->cancelled.store(true, std::memory_order_release);
}

bool CancellationToken::isCancelled() const
{
    for (const State* state = m_state.get(); state != nullptr; state = state->parent.get()) {
        if (state->cancelled.load(std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

CancellationToken CancellationToken::child() const
{
    CancellationToken token;
    // Shared ownership keeps the parent's flag alive for as long as the child needs it.
    token.m_state->parent = m_state;
    return token;
}

} // namespace KestruneKit

#pragma once

#include <atomic>
#include <memory>

namespace KestruneKit {

// Tells a blocking operation on a worker thread that its caller no longer wants the result.
// Copies share one flag. A child token is cancelled with its parent (and by itself), so an
// operation can stop the jobs it started without stopping its caller.
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool isCancelled() const;

    // A new token that also reports cancellation once this one is cancelled.
    CancellationToken child() const;

private:
    struct State {
        std::atomic<bool> cancelled = false;
        std::shared_ptr<const State> parent;
    };
    std::shared_ptr<State> m_state;
};

} // namespace KestruneKit

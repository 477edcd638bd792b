#pragma once

#include <mutex>
#include <optional>
#include <stop_token>

namespace KestruneKit {

// Why a long scan was cut short.
enum class ScrollScanInterrupt { deadline, cancelled };

// A once-only interrupt shared between the engine's scans and the outside (the application trips
// it when the endpoint phase has run too long). Holders share one instance through a shared_ptr.
// The first trip wins and is never reset.
class ScrollDeadlineToken {
public:
    ScrollDeadlineToken() = default;
    ScrollDeadlineToken(const ScrollDeadlineToken&) = delete;
    ScrollDeadlineToken& operator=(const ScrollDeadlineToken&) = delete;

    // Records the reason unless one is recorded already.
    void trip(ScrollScanInterrupt reason);
    // The recorded reason; none while the token is not tripped.
    std::optional<ScrollScanInterrupt> interrupt() const;

    // What should stop a scan now: cancellation of the calling work first, then the token's
    // reason (the token may be absent).
    static std::optional<ScrollScanInterrupt> pendingInterrupt(const std::stop_token& cancellation,
                                                               const ScrollDeadlineToken* deadline);

private:
    // Held for one read or one read-and-set only, never while anything else is locked.
    mutable std::mutex m_lock;
    std::optional<ScrollScanInterrupt> m_tripped;
};

} // namespace KestruneKit

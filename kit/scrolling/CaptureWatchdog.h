#pragma once

#include "kit/image/Bitmap.h"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

namespace KestruneKit {

// The state of one frame capture racing its time-out. The capture thread, the time-out thread
// and the caller's cancellation all offer a result; the first one offered once the caller's
// continuation is installed (or the first parked before it) resumes the caller, exactly once,
// and every later result is dropped.
class CaptureWatchdog {
public:
    // A frame, or the error the capture ended with.
    using Result = std::variant<Bitmap, std::exception_ptr>;
    using Continuation = std::function<void(Result)>;

    // Offers a result; may be called any number of times from any thread.
    void finish(Result result);
    // Hands over the caller's one-shot continuation and the means to stop both racing threads.
    // Called exactly once, after both threads have been started.
    void install(Continuation continuation, std::stop_source capture, std::stop_source timeout);
    // The caller's cancellation: finishes with CancellationError.
    void cancel();

private:
    void resume(Continuation continuation, std::optional<std::stop_source> capture,
                std::optional<std::stop_source> timeout, Result result);

    std::mutex m_lock; // guards every field below, for one read or write at a time
    bool m_resumed = false;
    Continuation m_continuation;
    std::optional<Result> m_pendingResult;
    std::optional<std::stop_source> m_capture;
    std::optional<std::stop_source> m_timeout;
};

} // namespace KestruneKit

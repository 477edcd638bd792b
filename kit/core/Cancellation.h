#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace KestruneKit {

// Thrown by blocking kit operations whose caller's work was cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "the operation was cancelled"; }
};

// Throws CancellationError when the token asks to stop.
inline void throwIfCancelled(const std::stop_token& token)
{
    if (token.stop_requested()) {
        throw CancellationError();
    }
}

// Sleeps for the duration unless the token asks to stop first. True when the whole duration
// passed, false when the sleep was cut short (at once, not at the end of the duration).
bool cancellableSleep(std::chrono::nanoseconds duration, const std::stop_token& token);

// A stop source that also stops when a parent token does, so a group of child work can be
// cancelled on its own or together with its caller.
class LinkedStopSource {
public:
    explicit LinkedStopSource(const std::stop_token& parent);

    std::stop_token token() const { return m_source.get_token(); }
    void requestStop() { m_source.request_stop(); }
    bool stopRequested() const { return m_source.stop_requested(); }

private:
    std::stop_source m_source;
    std::stop_callback<std::function<void()>> m_link;
};

// Runs `work` on a thread of its own against a time-out: whichever ends first decides, the other
// is told to stop, and the call returns only when both have ended. The work's result when it
// ended first; none when the time-out (or the caller's cancellation) came first, in which case a
// result the work still delivers is dropped. `work` takes the group's stop token and must return
// soon after it is stopped. A time-out of zero or less has run out before anything could start:
// the work is not run (otherwise it would win whenever the calling thread happened to wait).
template <typename T>
std::optional<T> raceWithTimeout(std::function<T(std::stop_token)> work, std::chrono::nanoseconds timeout,
                                 const std::stop_token& cancellation = {})
{
    if (timeout <= std::chrono::nanoseconds::zero()) {
        return std::nullopt;
    }
    LinkedStopSource group(cancellation);
    std::mutex lock;
    bool decided = false;
    std::optional<T> result;
    {
        std::jthread worker([&, token = group.token()] {
            std::optional<T> value = work(token);
            {
                const std::lock_guard guard(lock);
                if (!decided) {
                    decided = true;
                    result = std::move(value);
                }
            }
            group.requestStop(); // wakes the time-out child
        });
        cancellableSleep(timeout, group.token());
        {
            const std::lock_guard guard(lock);
            decided = true;
        }
        group.requestStop();
    } // joins the worker
    return result;
}

} // namespace KestruneKit

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace Kestrune {

// Runs a call that may wait in the kernel for good (an open or a stat on a mount whose server has
// stopped, as a hung network mount does) on a thread of its own, and waits for its result until
// `giveUpAt`, or less when `stop` says so (checked every tenth of a second). A call nobody waits
// for any longer is left to finish on its own: its thread is detached, so neither the caller nor
// the application's quit ever joins it, and a result it brings after all goes to `late` there (to
// close what it opened). None when no result came in time, or no thread could be started.
template <typename T>
std::optional<T> untilAbandoned(std::function<T()> call, std::chrono::steady_clock::time_point giveUpAt,
                                const std::function<bool()>& stop, std::function<void(T&)> late)
{
    struct Pending {
        std::mutex lock;
        std::condition_variable answered;
        std::optional<T> result;
        bool abandoned = false;
        std::function<void(T&)> late;
    };
    auto pending = std::make_shared<Pending>();
    pending->late = std::move(late);
    try {
        std::thread([pending, call = std::move(call)] {
            T result = call();
            std::unique_lock guard(pending->lock);
            if (pending->abandoned) {
                guard.unlock();
                if (pending->late) {
                    pending->late(result);
                }
                return;
            }
            pending->result = std::move(result);
            pending->answered.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock guard(pending->lock);
    for (;;) {
        if (pending->result) {
            return std::move(pending->result);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= giveUpAt || (stop && stop())) {
            pending->abandoned = true;
            return std::nullopt;
        }
        pending->answered.wait_until(guard, std::min(giveUpAt, now + std::chrono::milliseconds(100)));
    }
}

} // namespace Kestrune

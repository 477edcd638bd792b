#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace KestruneKit {

// A serial queue: one named worker thread that runs the work handed to it one piece at a time,
// in the order given. `sync` blocks the caller until its work has run and hands back its result.
class SerialQueue {
public:
    // The thread carries the label, trimmed to the 15 characters Linux keeps.
    explicit SerialQueue(const QString& label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    template <typename Work>
    std::invoke_result_t<Work> sync(Work&& work)
    {
        using Result = std::invoke_result_t<Work>;
        if (std::this_thread::get_id() == m_thread.get_id()) {
            return work(); // already on the queue: running it here keeps the order and cannot deadlock
        }
        std::packaged_task<Result()> task(std::forward<Work>(work));
        std::future<Result> result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    // Hands work to the queue and returns at once.
    void async(std::function<void()> work) { post(std::move(work)); }

    // Whether the calling thread is this queue's worker.
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void post(std::function<void()> work);
    void run(const QString& label);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace KestruneKit

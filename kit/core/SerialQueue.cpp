/*
 * Runs posted work on one thread in first-in, first-out order; posting and stopping change shared
 * state under the mutex, then wake the worker.
 */
#include "kit/core/SerialQueue.h"

#include <pthread.h>

namespace KestruneKit {

SerialQueue::SerialQueue(const QString& label)
{
    m_thread = std::thread([this, label] { run(label); });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void SerialQueue::post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        m_work.push_back(std::move(work));
    }
    m_changed.notify_all();
}

void SerialQueue::run(const QString& label)
{
    pthread_setname_np(pthread_self(), label.left(15).toUtf8().constData());
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            // Tests for work, not the stopping flag, so everything queued before destruction still
            // runs.
            if (m_work.empty()) {
                return;
            }
            work = std::move(m_work.front());
            m_work.pop_front();
        }
        // Runs unlocked, so the work may post more without deadlock.
        work();
    }
}

} // namespace KestruneKit

#pragma once

#include <QHash>
#include <QSet>

#include <deque>
#include <functional>

namespace Kestrune {

// Lets one holder at a time hold a key; the others wait their turn, first come, first served.
// Main thread only.
template <typename Key>
class SerialByKey {
public:
    // Calls `whenHeld` once the caller holds the key: at once when it is free.
    void acquire(const Key& key, std::function<void()> whenHeld)
    {
        if (!m_busy.contains(key)) {
            m_busy.insert(key);
            whenHeld();
            return;
        }
        m_waiting[key].push_back(std::move(whenHeld));
    }

    // Hands the key straight to the next waiter, so nobody can take it in between, or frees it.
    void release(const Key& key)
    {
        const auto found = m_waiting.find(key);
        if (found != m_waiting.end() && !found->empty()) {
            std::function<void()> next = std::move(found->front());
            found->pop_front();
            if (found->empty()) {
                m_waiting.erase(found);
            }
            next();
            return;
        }
        m_busy.remove(key);
        m_waiting.remove(key);
    }

    bool isBusy(const Key& key) const { return m_busy.contains(key); }

private:
    QSet<Key> m_busy;
    QHash<Key, std::deque<std::function<void()>>> m_waiting;
};

} // namespace Kestrune

/*
 * Keeps a stop source for each running piece of work under a rising number; the coroutine that
 * awaits the work uses that number to remove its own entry afterwards.
 */
#include "app/recording/TrimsInFlight.h"

namespace Kestrune {

TrimsInFlight::TrimsInFlight() : m_self(std::make_shared<TrimsInFlight*>(this)) {}

TrimsInFlight& TrimsInFlight::shared()
{
    static TrimsInFlight table;
    return table;
}

bool TrimsInFlight::run(Work work)
{
    if (closed) {
        return false;
    }
    lastNumber += 1;
    const int number = lastNumber;
    // Stored before the work starts: the work may end before it first waits.
    auto [entry, added] = m_running.emplace(number, std::stop_source());
    runOne(number, std::move(work), entry->second.get_token());
    return true;
}

QCoro::Task<> TrimsInFlight::runOne(int number, Work work, std::stop_token token)
{
    // Taken before the await because `this` may be gone afterwards; the lock then fails and the
    // erase is skipped.
    const std::weak_ptr<TrimsInFlight*> table = m_self;
    co_await work(std::move(token));
    if (const auto self = table.lock()) {
        (*self)->m_running.erase(number);
    }
}

void TrimsInFlight::cancelAll()
{
    for (auto& [number, source] : m_running) {
        source.request_stop();
    }
}

} // namespace Kestrune

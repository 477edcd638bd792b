/*
 * Answers requests for recent capture records by sharing one background probe between them. Each
 * request puts a callback in a waiter map and arms a timer; probe or timer, whichever comes first,
 * takes the callback out and runs it.
 */
#include "app/panels/RecentStripSource.h"

#include "app/capture/CaptureHistory.h"

#include <QPointer>
#include <QTimer>

namespace Kestrune {

RecentStripSource::RecentStripSource(ProbeFactory makeProbe, QObject* parent)
    : QObject(parent)
    , m_makeProbe(std::move(makeProbe))
{
}

RecentStripSource::ProbeFactory RecentStripSource::historyProbe()
{
    return [] { return loadHistoryRecords(historyStore(), 5); };
}

void RecentStripSource::records(std::chrono::milliseconds within, std::function<void(Records)> done)
{
    if (!m_probing) {
        startProbe();
    }
    const QUuid waiter = QUuid::createUuid();
    m_waiters.emplace(waiter, std::move(done));
    // The deadline: whoever is still waiting then gets what is known. A waiter the probe already
    // answered is gone from the list, so each is answered exactly once.
    QTimer::singleShot(within, Qt::PreciseTimer, this, [this, waiter] { resume(waiter, m_records); });
}

void RecentStripSource::startProbe()
{
    m_probing = true;
    const quint64 number = ++m_probeNumber;
    QPointer<RecentStripSource> self(this);
    m_makeProbe().then(this, [self, number](Records found) {
        // A result is used only while its number is still the newest, and the guarded pointer
        // covers a source already destroyed.
        if (!self || self->m_probeNumber != number) {
            return;
        }
        self->m_probing = false;
        self->m_records = std::move(found);
        // The map is emptied before the callbacks run, so one that calls records() again joins a
        // fresh map and a new probe.
        auto waiters = std::exchange(self->m_waiters, {});
        for (auto& [id, done] : waiters) {
            done(self->m_records);
        }
    });
}

void RecentStripSource::resume(const QUuid& waiter, const Records& records)
{
    const auto it = m_waiters.find(waiter);
    if (it == m_waiters.end()) {
        return;
    }
    auto done = std::move(it->second);
    // Erased before the call, since the callback may change the map.
    m_waiters.erase(it);
    done(records);
}

} // namespace Kestrune

#pragma once

#include "kit/image/CaptureRecord.h"

#include <QFuture>
#include <QObject>
#include <QUuid>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

namespace Kestrune {

// The most recent captures for the strip in the tray card. Reading the history touches the disk,
// so it runs in the background (the probe) while the card must open at once: callers wait for
// fresh records with a deadline, all waiters share one running probe, and a waiter whose deadline
// passes first gets the records last known instead. Main thread only.
class RecentStripSource final : public QObject {
public:
    using Records = std::vector<KestruneKit::CaptureRecord>;
    // Starts a probe and gives its future; the probe never fails.
    using ProbeFactory = std::function<QFuture<Records>()>;

    explicit RecentStripSource(ProbeFactory makeProbe, QObject* parent = nullptr);

    // The probe the tray card uses: at most five records of the capture history whose files are
    // still there, newest first, read on a worker.
    static ProbeFactory historyProbe();

    // Calls `done` once, on the main thread, with the records of a probe that finishes within
    // `within`, or else with the records last known. Starts a probe unless one runs.
    void records(std::chrono::milliseconds within, std::function<void(Records)> done);

    const Records& lastKnown() const { return m_records; }
    bool probing() const { return m_probing; }

private:
    void startProbe();
    void resume(const QUuid& waiter, const Records& records);

    Records m_records;
    ProbeFactory m_makeProbe;
    bool m_probing = false;
    quint64 m_probeNumber = 0;
    std::map<QUuid, std::function<void(Records)>> m_waiters;
};

} // namespace Kestrune

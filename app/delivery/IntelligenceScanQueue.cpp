#include "app/delivery/IntelligenceScanQueue.h"

#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/common/HeapPolicy.h"
#include "kit/core/Precondition.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>

namespace Kestrune {

using Queue = CaptureDelivery::IntelligenceScanQueue;

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"intelligence", message);
}

void onMain(std::function<void()> work)
{
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

// Submission numbers; every submission and every second round takes the next.
std::atomic<qint64> arrivalCounter{0};

qint64 nextArrival()
{
    return arrivalCounter.fetch_add(1) + 1;
}

// The skip wordings waiting to be shown or showing. Main thread.
std::vector<CaptureFailure>& pendingSkipWordings()
{
    static std::vector<CaptureFailure> list;
    return list;
}

bool holds(const std::vector<CaptureFailure>& list, const CaptureFailure& wording)
{
    return std::find(list.begin(), list.end(), wording) != list.end();
}

// A monotonic clock that keeps counting while the machine sleeps, in seconds.
double continuousSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Main thread: adds the wording to the pending ones and shows it when the gate is free.
void tellDeferred(const CaptureFailure& wording)
{
    if (holds(pendingSkipWordings(), wording)) {
        return;
    }
    pendingSkipWordings().push_back(wording);
    CaptureDelivery::reportDeferred(wording);
}

// Scans must never take processor time from a capture: under the idle policy the worker runs only
// when nothing else wants the processor. Threads it starts later (text recognition, its OpenMP
// team, the face detector's workers) inherit the policy, so it is set before the first scan.
void runAtIdlePriority()
{
    thread_local bool lowered = false;
    if (lowered) {
        return;
    }
    lowered = true;
    sched_param parameters{};
    if (const int error = pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters); error != 0) {
        log(QStringLiteral("could not lower the scan priority (%1)").arg(QString::fromLocal8Bit(std::strerror(error))));
    }
}

// Quitting must not wait on a scan that a busy machine keeps from running: every thread of the
// process still under the idle policy (the worker and the threads its scan started) goes back to
// normal scheduling, so the cancelled scan winds down at once.
void restoreNormalPriority()
{
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& name : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const pid_t tid = static_cast<pid_t>(name.toInt(&ok));
        if (ok && sched_getscheduler(tid) == SCHED_IDLE) {
            sched_param parameters{};
            sched_setscheduler(tid, SCHED_OTHER, &parameters);
        }
    }
}

} // namespace

void CaptureDelivery::reportDeferred(const CaptureFailure& wording)
{
    if (CaptureGate::isBusy()) {
        CaptureGate::whenReleased([wording] { reportDeferred(wording); });
        return;
    }
    wording.report();
    auto& pending = pendingSkipWordings();
    pending.erase(std::remove(pending.begin(), pending.end(), wording), pending.end());
}

Queue::IntelligenceScanQueue(std::shared_ptr<Engine> engine, bool scansAtIdlePriority)
    : m_engine(std::move(engine))
    , m_scansAtIdlePriority(scansAtIdlePriority)
{
    m_worker.setMaxThreadCount(1);
    // One thread for the life of the queue: its idle priority and the recogniser's thread team,
    // which belongs to the thread that started it, are set up once.
    m_worker.setExpiryTimeout(-1);
    m_worker.setObjectName(QStringLiteral("kestrune.scan"));
}

Queue::~IntelligenceScanQueue()
{
    m_worker.waitForDone();
}

Queue& Queue::shared()
{
    static auto* queue = new IntelligenceScanQueue(nullptr); // lives for the process
    return *queue;
}

void Queue::setEngine(std::shared_ptr<Engine> engine)
{
    QMutexLocker lock(&m_mutex);
    m_engine = std::move(engine);
}

void Queue::setScansAtIdlePriority(bool idle)
{
    m_scansAtIdlePriority = idle;
}

std::shared_ptr<Queue::Engine> Queue::engine() const
{
    QMutexLocker lock(&m_mutex);
    return m_engine;
}

void Queue::submit(const QUuid& sessionID, const QImage& image, bool landedOnDisk)
{
    shared().submitHere(sessionID, image, landedOnDisk);
}

void Queue::submitHere(const QUuid& sessionID, const QImage& image, bool landedOnDisk)
{
    auto& store = CaptureSessionStore::shared();
    store.retain(sessionID);
    const auto session = store.session(sessionID);
    const CaptureKind kind = session ? session->kind() : CaptureKind::still;
    enqueue(Entry{nextArrival(), sessionID, kind, landedOnDisk, 0, image});
}

void Queue::insertLocked(Entry entry)
{
    const auto at = std::upper_bound(m_waiting.begin(), m_waiting.end(), entry.arrival,
                                     [](qint64 arrival, const Entry& e) { return arrival < e.arrival; });
    m_waiting.insert(at, std::move(entry));
}

void Queue::enqueue(Entry entry)
{
    std::optional<Entry> first;
    std::vector<Entry> dropped;
    std::optional<CaptureFailure> wording;
    {
        QMutexLocker lock(&m_mutex);
        if (m_shutDown) {
            lock.unlock();
            CaptureSessionStore::shared().release(entry.sessionID);
            return;
        }
        insertLocked(std::move(entry));
        if (!m_isRunning) {
            m_isRunning = true;
            first = m_waiting.front();
            m_waiting.pop_front();
            m_running = first;
        }
        trimBacklogLocked(dropped, wording);
    }
    if (!dropped.empty()) {
        onMain([dropped, wording] {
            for (const Entry& e : dropped) {
                log(QStringLiteral("gave up a waiting scan, the backlog is at its limit"));
                CaptureSessionStore::shared().markSkipped(e.sessionID);
                CaptureSessionStore::shared().release(e.sessionID);
            }
            if (wording) {
                tellDeferred(*wording);
            }
        });
    }
    if (first) {
        m_worker.start([this, first = *first] { drain(first); });
    }
}

qint64 Queue::pendingPixelBytesLocked() const
{
    qint64 total = 0;
    auto add = [&](const Entry& e) {
        total = KestruneKit::checkedAdd(total, KestruneKit::checkedMultiply(qint64(e.image.bytesPerLine()),
                                                                            qint64(e.image.height())));
    };
    if (m_running) {
        add(*m_running);
    }
    for (const Entry& e : m_waiting) {
        add(e);
    }
    return total;
}

qint64 Queue::pendingPixelBytes() const
{
    QMutexLocker lock(&m_mutex);
    return pendingPixelBytesLocked();
}

int Queue::waitingCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_waiting.size());
}

bool Queue::isIdle() const
{
    QMutexLocker lock(&m_mutex);
    return !m_isRunning && m_waiting.empty();
}

void Queue::waitForIdle()
{
    m_worker.waitForDone();
}

bool Queue::shutdown(int waitMilliseconds)
{
    std::deque<Entry> dropped;
    {
        QMutexLocker lock(&m_mutex);
        m_shutDown = true;
        dropped.swap(m_waiting);
    }
    for (const Entry& e : dropped) {
        CaptureSessionStore::shared().release(e.sessionID);
    }
    m_shuttingDown.cancel();
    if (m_scansAtIdlePriority) {
        restoreNormalPriority();
    }
    return m_worker.waitForDone(waitMilliseconds);
}

void Queue::trimBacklogLocked(std::vector<Entry>& dropped, std::optional<CaptureFailure>& wordingToTell)
{
    while (m_waiting.size() > 1) {
        const qint64 count = qint64(m_waiting.size()) + (m_running ? 1 : 0);
        if (pendingPixelBytesLocked() <= pixelByteBound && count < entryBound + 1) {
            break;
        }
        dropped.push_back(m_waiting.front());
        m_waiting.pop_front();
    }
    if (dropped.empty()) {
        return;
    }
    const CaptureFailure wording = skipWording(dropped, false);
    if (!holds(m_wordingsToldThisEpisode, wording)) {
        m_wordingsToldThisEpisode.push_back(wording);
        wordingToTell = wording;
    }
}

void Queue::drain(Entry entry)
{
    if (m_scansAtIdlePriority) {
        runAtIdlePriority();
    }
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            if (m_waiting.empty()) {
                m_wordingsToldThisEpisode.clear(); // the episode is over
            }
        }
        const bool scanned = scanOne(entry.image, entry.sessionID);
        // Taking the next scan, or deciding there is none and the worker stops, happens under one
        // hold of the lock: a scan submitted in between would otherwise wait, uncounted, until
        // another submission started the worker again.
        QMutexLocker lock(&m_mutex);
        m_running.reset();
        if (m_shutDown) {
            // Quitting: nothing more runs, and a refused scan does not go round again.
            const QUuid id = entry.sessionID;
            onMain([id] { CaptureSessionStore::shared().release(id); });
            m_isRunning = false;
            return;
        }
        if (scanned) {
            const QUuid id = entry.sessionID;
            onMain([id] { CaptureSessionStore::shared().release(id); });
        } else if (entry.attemptsSoFar == 0) {
            requeueAfterRefusalLocked(entry, nextArrival());
        } else {
            giveUpLocked(entry);
        }
        if (m_waiting.empty()) {
            m_isRunning = false;
            m_wordingsToldThisEpisode.clear();
            lock.unlock();
            // A scan leaves tens of megabytes of freed working memory behind: give it back to the
            // system now rather than keep it until the next scan.
            HeapPolicy::returnFreeMemory();
            return;
        }
        entry = m_waiting.front();
        m_waiting.pop_front();
        m_running = entry;
    }
}

bool Queue::scanOne(const QImage& image, const QUuid& sessionID)
{
    const double start = continuousSeconds();
    const auto scanner = engine();
    auto findings = scanner ? scanner->scan(image, m_shuttingDown)
                            : std::expected<std::vector<KestruneKit::Finding>, QString>(
                                  std::unexpected(QStringLiteral("no detection engine is installed")));
    if (!findings) {
        log(QStringLiteral("failed with error ") + findings.error());
        return false;
    }
    const double duration = continuousSeconds() - start;
    if (findings->empty()) {
        log(QStringLiteral("0 findings"));
    } else {
        QStringList types;
        for (const auto type : KestruneKit::allCases<KestruneKit::FindingType>()) {
            if (std::any_of(findings->begin(), findings->end(),
                            [type](const KestruneKit::Finding& f) { return f.type == type; })) {
                types << KestruneKit::rawValue(type);
            }
        }
        log(QStringLiteral("%1 findings (%2)").arg(findings->size()).arg(types.join(QStringLiteral(", "))));
    }
    onMain([sessionID, result = std::move(*findings), duration]() mutable {
        CaptureSessionStore::shared().resolve(sessionID, std::move(result), duration);
    });
    return true;
}

void Queue::requeueAfterRefusalLocked(Entry entry, qint64 arrival)
{
    log(QStringLiteral("engine refused a scan, sending it round again"));
    entry.arrival = arrival;
    entry.attemptsSoFar += 1;
    insertLocked(std::move(entry));
}

void Queue::giveUpLocked(const Entry& entry)
{
    log(QStringLiteral("engine refused a scan twice, giving up on it"));
    const CaptureFailure wording = skipWording({entry}, true);
    const bool tell = !holds(m_wordingsToldThisEpisode, wording);
    if (tell) {
        m_wordingsToldThisEpisode.push_back(wording);
    }
    const QUuid id = entry.sessionID;
    onMain([id, wording, tell] {
        CaptureSessionStore::shared().markSkipped(id);
        CaptureSessionStore::shared().release(id);
        if (tell) {
            tellDeferred(wording);
        }
    });
}

CaptureFailure Queue::skipWording(const std::vector<Entry>& entries, bool refusedTwice)
{
    const bool captures = std::all_of(entries.begin(), entries.end(), [](const Entry& e) {
        return e.landedOnDisk && e.kind != CaptureKind::opened;
    });
    if (!refusedTwice) {
        return CaptureFailure::scansSkipped(captures);
    }
    if (captures) {
        return {QStringLiteral("Some captures could not be checked"),
                QStringLiteral("Kestrune tried twice and could not check them for sensitive content. Open one with "
                               "Open image file to check it.")};
    }
    return {QStringLiteral("Some images could not be checked"),
            QStringLiteral("Kestrune tried twice and could not check them for sensitive content. Open one again to "
                           "check it.")};
}

} // namespace Kestrune

#pragma once

#include "app/capture/CaptureFailure.h"
#include "app/delivery/CaptureDelivery.h"
#include "app/capture/CaptureKind.h"
#include "kit/core/CancellationToken.h"
#include "kit/detection/Finding.h"

#include <QImage>
#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace Kestrune {

// Scans every new capture and every opened image for sensitive content, one at a time, in the
// order they were submitted, and stores each result in the image's capture session. The backlog
// is bounded (16 scans waiting or running, 512 MiB of pixels; the newest waiting scan is always
// kept); the oldest waiting scans are given up beyond it. A scan the engine refuses goes round
// once more and is then given up. Each scan given up marks its session skipped, and the user is
// told once per backlog episode, when the capture gate is free.
//
// The bookkeeping is guarded by one lock; the scans run on the queue's one worker thread. The
// session store, the gate and the alerts are reached on the main thread only.
class CaptureDelivery::IntelligenceScanQueue {
public:
    // The detection engine as the queue uses it: one blocking scan of an image, or why it refused;
    // the scan ends early once `token` is cancelled.
    class Engine {
    public:
        virtual ~Engine() = default;
        virtual std::expected<std::vector<KestruneKit::Finding>, QString> scan(const QImage& image,
                                                                               const KestruneKit::CancellationToken& token) = 0;
    };

    struct Entry {
        qint64 arrival = 0;
        QUuid sessionID;
        CaptureKind kind = CaptureKind::still;
        bool landedOnDisk = false;
        qint64 attemptsSoFar = 0;
        QImage image;
    };

    static constexpr qint64 pixelByteBound = 536870912; // 512 MiB
    static constexpr int entryBound = 16;

    // With scansAtIdlePriority the worker thread, and every thread a scan starts, runs under the
    // idle scheduling policy, so a scan never slows a capture; on a machine kept busy by other
    // programs such a scan waits until they let go.
    explicit IntelligenceScanQueue(std::shared_ptr<Engine> engine, bool scansAtIdlePriority = false);
    ~IntelligenceScanQueue();

    // The one queue of the application; its engine is installed at start-up.
    static IntelligenceScanQueue& shared();
    void setEngine(std::shared_ptr<Engine> engine);
    // The application turns this on for its queue at start-up, before the first scan.
    void setScansAtIdlePriority(bool idle);

    // Queues the scan of a session's image on the shared queue. Main thread; returns at once.
    static void submit(const QUuid& sessionID, const QImage& image, bool landedOnDisk);
    // The same on this queue.
    void submitHere(const QUuid& sessionID, const QImage& image, bool landedOnDisk);

    void enqueue(Entry entry);
    qint64 pendingPixelBytes() const;
    int waitingCount() const;
    bool isIdle() const;
    // Waits until no scan runs and none waits (tests).
    void waitForIdle();
    // For quitting (main thread): the waiting scans are dropped and their holds given back, later
    // submissions are refused, and the running scan, if any, is cancelled and waited for, so that no
    // scan is still at work on the engine while the process winds down, and the quit is not held
    // up by a scan whose result would die with the process. With a bound, waits at most that many
    // milliseconds and says whether the scan ended; the caller must then not tear down what a
    // scan still running uses.
    bool shutdown(int waitMilliseconds = -1);

    static CaptureFailure skipWording(const std::vector<Entry>& entries, bool refusedTwice);

private:
    // Under the lock.
    void trimBacklogLocked(std::vector<Entry>& dropped, std::optional<CaptureFailure>& wordingToTell);
    void insertLocked(Entry entry);
    qint64 pendingPixelBytesLocked() const;

    void drain(Entry entry);
    bool scanOne(const QImage& image, const QUuid& sessionID);
    void requeueAfterRefusalLocked(Entry entry, qint64 arrival);
    void giveUpLocked(const Entry& entry);

    std::shared_ptr<Engine> engine() const;

    mutable QMutex m_mutex;
    std::deque<Entry> m_waiting;
    bool m_isRunning = false;
    bool m_shutDown = false;
    // Given to every scan; cancelled by shutdown().
    KestruneKit::CancellationToken m_shuttingDown;
    std::optional<Entry> m_running;
    std::vector<CaptureFailure> m_wordingsToldThisEpisode;
    std::shared_ptr<Engine> m_engine;
    std::atomic<bool> m_scansAtIdlePriority;
    QThreadPool m_worker;
};

} // namespace Kestrune

// The content-scan queue with an engine that blocks until the test lets each scan finish: the
// backlog bound, the second round after a refusal, the skip wordings and when they are shown, and
// the session holds the queue takes and gives back.
#include "app/capture/CaptureSessionStore.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "tests/app/delivery/DeliveryFixture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMutex>
#include <QSemaphore>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include <sched.h>

using namespace Kestrune;
using Queue = CaptureDelivery::IntelligenceScanQueue;

namespace {

// Each scan waits for one permit, or ends early once its token is cancelled; the answer of each
// scan is taken from the front of `refusals` (findings when empty).
class BlockingEngine : public Queue::Engine {
public:
    QSemaphore permits;
    QSemaphore started;
    QMutex mutex;
    std::deque<bool> refusals; // true: refuse this scan
    QList<int> scannedWidths;
    std::atomic<int> cancelled = 0; // counted once a cancelled scan has wound down
    std::chrono::milliseconds windDown{0};

    std::expected<std::vector<KestruneKit::Finding>, QString> scan(const QImage& image,
                                                                   const KestruneKit::CancellationToken& token) override
    {
        started.release();
        while (!permits.tryAcquire(1, 5)) {
            if (token.isCancelled()) {
                std::this_thread::sleep_for(windDown);
                ++cancelled;
                return std::unexpected(QStringLiteral("the scan was cancelled"));
            }
        }
        QMutexLocker lock(&mutex);
        scannedWidths << image.width();
        if (!refusals.empty()) {
            const bool refuse = refusals.front();
            refusals.pop_front();
            if (refuse) {
                return std::unexpected(QStringLiteral("the engine is busy"));
            }
        }
        KestruneKit::Finding finding;
        finding.type = KestruneKit::FindingType::face;
        return std::vector{finding};
    }
};

class IntelligenceScanQueueTest : public KestruneTest::DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        engine = std::make_shared<BlockingEngine>();
        queue = std::make_unique<Queue>(engine);
    }

    void TearDown() override
    {
        engine->permits.release(1000);
        queue->waitForIdle();
        KestruneTest::waitFor([] { return false; }, 20); // lets the last main-thread hops run
        queue.reset();
        for (const QUuid& id : ids) {
            EXPECT_EQ(store().holders(id), std::nullopt) << "every session hold was given back";
        }
        DeliveryFixture::TearDown();
    }

    static CaptureSessionStore& store() { return CaptureSessionStore::shared(); }

    // A registered session of the kind, whose one registration hold the test gives back at once,
    // so only the queue's hold keeps it.
    QUuid submit(int width, CaptureKind kind = CaptureKind::still, bool landedOnDisk = true, int height = 10)
    {
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        if (qint64(width) * height < 1000000) {
            image.fill(Qt::white); // a huge one stays untouched, so its pages are never committed
        }
        auto session = CaptureSession::make(image, kind);
        store().registerSession(session);
        store().retain(session->id());
        queue->submitHere(session->id(), image, landedOnDisk);
        store().release(session->id());
        ids << session->id();
        return session->id();
    }

    std::shared_ptr<BlockingEngine> engine;
    std::unique_ptr<Queue> queue;
    QList<QUuid> ids;
};

} // namespace

TEST_F(IntelligenceScanQueueTest, SeventeenFastCapturesKeepOneRunningAndFifteenWaiting)
{
    submit(1);
    ASSERT_TRUE(engine->started.tryAcquire(1, 5000));
    for (int i = 2; i <= 17; ++i) {
        submit(i);
        EXPECT_LE(queue->waitingCount(), 15);
    }
    EXPECT_EQ(queue->waitingCount(), 15);
    // The oldest waiting one (the second submission) was given up; its session is kept alive here
    // by a hold of the test only until the main thread has heard of it.
    ASSERT_TRUE(KestruneTest::waitFor([&] { return log.contains("Kestrune intelligence: gave up a waiting scan, the backlog is at its limit"); }));
    EXPECT_EQ(log.lines().count("Kestrune intelligence: gave up a waiting scan, the backlog is at its limit"), 1);
    EXPECT_TRUE(log.contains("Kestrune intelligence: session " + sessionId8(ids[1]) + " skipped"));
    EXPECT_EQ(store().holders(ids[1]), std::nullopt) << "the skipped session's hold was given back";
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0], CaptureFailure::scansSkipped(true));

    engine->permits.release(100);
    queue->waitForIdle();
    ASSERT_TRUE(KestruneTest::waitFor([&] { return store().holders(ids.last()) == std::nullopt; }));
    QList<int> expected{1};
    for (int i = 3; i <= 17; ++i) {
        expected << i;
    }
    EXPECT_EQ(engine->scannedWidths, expected) << "the rest ran one at a time, in submission order";
    EXPECT_EQ(alerts.shown.size(), 1u) << "one alert per episode";
}

TEST_F(IntelligenceScanQueueTest, TheSkipAlertWaitsUntilTheGateIsFree)
{
    ASSERT_TRUE(CaptureGate::claim()); // a capture is in flight
    submit(1);
    ASSERT_TRUE(engine->started.tryAcquire(1, 5000));
    for (int i = 2; i <= 18; ++i) {
        submit(i);
    }
    ASSERT_TRUE(KestruneTest::waitFor([&] { return log.lines().count("Kestrune intelligence: gave up a waiting scan, the backlog is at its limit") == 2; }));
    EXPECT_TRUE(alerts.shown.empty()) << "no alert while the capture holds the gate";

    CaptureGate::release();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Some captures were not checked");
    EXPECT_TRUE(alerts.gateBusyWhileShown[0]) << "the alert holds the gate while it shows";
    EXPECT_FALSE(CaptureGate::isBusy());
}

TEST_F(IntelligenceScanQueueTest, AnImageWiderThanTheMemoryBoundIsScannedWhenItWaitsAlone)
{
    submit(1);
    ASSERT_TRUE(engine->started.tryAcquire(1, 5000));
    // 8192 x 16,385 pixels of 4 bytes: just over 512 MiB.
    const QUuid big = submit(8192, CaptureKind::scrolling, true, 16385);
    EXPECT_GT(queue->pendingPixelBytes(), Queue::pixelByteBound);
    EXPECT_EQ(queue->waitingCount(), 1);
    const QUuid next = submit(2);
    EXPECT_EQ(queue->waitingCount(), 1) << "the big one is given up once a newer one waits";
    engine->permits.release(100);
    queue->waitForIdle();
    ASSERT_TRUE(KestruneTest::waitFor([&] { return store().holders(next) == std::nullopt; }));
    EXPECT_EQ(engine->scannedWidths, QList<int>({1, 2}));
    EXPECT_TRUE(log.contains("Kestrune intelligence: session " + sessionId8(big) + " skipped"));
}

TEST_F(IntelligenceScanQueueTest, ARefusedScanGoesRoundAgainAfterTheOnesWaiting)
{
    engine->refusals = {true};
    std::shared_ptr<CaptureSession> watched;
    QImage image(5, 5, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    watched = CaptureSession::make(image, CaptureKind::still);
    store().registerSession(watched);
    store().retain(watched->id());
    queue->submitHere(watched->id(), image, true);
    ids << watched->id();
    submit(6);
    engine->permits.release(100);
    queue->waitForIdle();
    ASSERT_TRUE(KestruneTest::waitFor([&] { return watched->scanState().state == CaptureSession::ScanState::Case::completed; }));
    EXPECT_EQ(engine->scannedWidths, QList<int>({5, 6, 5}));
    EXPECT_EQ(watched->scanState().findings.size(), 1u);
    EXPECT_TRUE(log.contains("Kestrune intelligence: engine refused a scan, sending it round again"));
    EXPECT_TRUE(log.contains("Kestrune intelligence: 1 findings (face)"));
    ASSERT_TRUE(KestruneTest::waitFor([&] { return store().holders(watched->id()) == 1; }));
    store().release(watched->id());
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(IntelligenceScanQueueTest, TwoRefusalsOfOpenedImagesAreToldOncePerEpisode)
{
    engine->refusals = {true, true, true, true};
    ASSERT_TRUE(CaptureGate::claim()); // both wordings wait for the gate
    submit(1, CaptureKind::opened);
    submit(2, CaptureKind::opened);
    engine->permits.release(100);
    queue->waitForIdle();
    ASSERT_TRUE(KestruneTest::waitFor([&] { return log.lines().count("Kestrune intelligence: engine refused a scan twice, giving up on it") == 2; }));
    ASSERT_TRUE(KestruneTest::waitFor([&] { return store().holders(ids[1]) == std::nullopt; }));
    EXPECT_TRUE(alerts.shown.empty());
    CaptureGate::release();
    ASSERT_EQ(alerts.shown.size(), 1u) << "an equal wording already waiting is not added again";
    EXPECT_EQ(alerts.shown[0].title, "Some images could not be checked");
}

TEST_F(IntelligenceScanQueueTest, SkipWordingsFollowTheKindsAndWhetherTheFilesLanded)
{
    auto entry = [](CaptureKind kind, bool landed) { return Queue::Entry{1, QUuid::createUuid(), kind, landed, 0, {}}; };
    struct Case {
        std::vector<Queue::Entry> entries;
        bool refusedTwice;
        QString title;
    };
    const Case cases[] = {
        {{entry(CaptureKind::still, true), entry(CaptureKind::scrolling, true)}, false, "Some captures were not checked"},
        {{entry(CaptureKind::still, true), entry(CaptureKind::opened, true)}, false, "Some images were not checked"},
        {{entry(CaptureKind::still, false)}, false, "Some images were not checked"},
        {{entry(CaptureKind::still, true)}, true, "Some captures could not be checked"},
        {{entry(CaptureKind::scrolling, false)}, true, "Some images could not be checked"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Queue::skipWording(c.entries, c.refusedTwice).title, c.title);
    }
    EXPECT_EQ(Queue::skipWording(cases[3].entries, true).detail,
              "Kestrune tried twice and could not check them for sensitive content. Open one with Open image file to "
              "check it.");
}

TEST_F(IntelligenceScanQueueTest, ACaptureSubmittedAsTheLastScanEndsIsScannedWithoutWaitingForAnother)
{
    // Each submission lands a little later after the previous scan's end than the one before, so
    // some land while the worker is deciding that nothing waits.
    engine->permits.release(1000000);
    std::atomic<int> spin{0};
    for (int i = 1; i <= 3000; ++i) {
        submit(1);
        QElapsedTimer timer;
        timer.start();
        while (true) {
            {
                QMutexLocker lock(&engine->mutex);
                if (engine->scannedWidths.size() == i) {
                    break;
                }
            }
            ASSERT_LT(timer.elapsed(), 2000) << "scan " << i << " waits for the next submission";
        }
        for (int k = 0; k < (i % 97) * 20; ++k) {
            spin.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

TEST_F(IntelligenceScanQueueTest, ShuttingDownCancelsTheRunningScanWaitsForItAndDropsTheWaitingOnes)
{
    submit(1);
    ASSERT_TRUE(engine->started.tryAcquire(1, 5000));
    submit(2);
    submit(3);
    // Once cancelled, the running scan takes a moment to wind down; the shutdown waits for it.
    engine->windDown = std::chrono::milliseconds(100);
    queue->shutdown();
    EXPECT_EQ(engine->cancelled, 1) << "returned while the scan still ran, or never cancelled it";
    EXPECT_TRUE(engine->scannedWidths.isEmpty()) << "the waiting scans never started";
    EXPECT_TRUE(queue->isIdle());
    EXPECT_FALSE(log.contains("Kestrune intelligence: engine refused a scan")) << "no second round while quitting";

    // A capture after the shutdown is not queued, and its hold is given back at once.
    submit(4);
    EXPECT_TRUE(queue->isIdle());
    EXPECT_FALSE(engine->started.tryAcquire(1, 100));
}

// A scan slow to wind down is waited for only as long as the caller allows, and is told apart
// from one that ended.
TEST_F(IntelligenceScanQueueTest, AShutdownWithABoundSaysWhetherTheRunningScanEnded)
{
    submit(1);
    ASSERT_TRUE(engine->started.tryAcquire(1, 5000));
    engine->windDown = std::chrono::milliseconds(1500);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(queue->shutdown(50));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(engine->cancelled, 0) << "the scan was still winding down";
    EXPECT_TRUE(queue->shutdown(5000)) << "a second call waits for it again";
    EXPECT_EQ(engine->cancelled, 1);
    EXPECT_TRUE(queue->shutdown(0)) << "nothing runs any more";
}

namespace {

// Records the scheduling policy of the thread a scan runs on and of a thread the scan starts.
class PolicyEngine : public Queue::Engine {
public:
    std::atomic<int> scanPolicy = -1;
    std::atomic<int> helperPolicy = -1;

    std::expected<std::vector<KestruneKit::Finding>, QString> scan(const QImage&,
                                                                   const KestruneKit::CancellationToken&) override
    {
        scanPolicy = sched_getscheduler(0);
        std::thread([this] { helperPolicy = sched_getscheduler(0); }).join();
        return std::vector<KestruneKit::Finding>{};
    }
};

} // namespace

TEST_F(IntelligenceScanQueueTest, ScansAndTheThreadsTheyStartRunAtIdlePriority)
{
    const auto policies = std::make_shared<PolicyEngine>();
    for (const bool idle : {false, true}) {
        SCOPED_TRACE(idle);
        queue = std::make_unique<Queue>(policies, idle);
        submit(4);
        queue->waitForIdle();
        EXPECT_EQ(policies->scanPolicy.load(), idle ? SCHED_IDLE : SCHED_OTHER);
        EXPECT_EQ(policies->helperPolicy.load(), idle ? SCHED_IDLE : SCHED_OTHER);
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "the submitting thread keeps its priority";
    }
}

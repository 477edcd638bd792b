/*
 * Exercises the shared session store through the life of a session: registration, counted holds, a
 * scan's result or skip, and a request to scan again. The fixture's tests make a session already
 * registered and held once, drive it by id through the store or directly through the session, then
 * read back its state, the hold count and the log. Because the store outlives each test, a test
 * releases the holds it took. Scan state equality is checked last, without the store.
 */
#include "app/capture/CaptureSessionStore.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace Kestrune;
using ScanState = CaptureSession::ScanState;

namespace {

class CaptureSessionStoreTest : public testing::Test {
protected:
    CaptureSessionStore& store = CaptureSessionStore::shared();
    KestrunePlatform::SystemLog::Capture log;

    // The rescan test's submitter captures that test's local vector by reference, so it must not
    // stay in the shared store once the test has ended.
    void TearDown() override { store.setScanSubmitter({}); }

    // A registered session with its creator's hold.
    std::shared_ptr<CaptureSession> registered(CaptureKind kind = CaptureKind::still, QSize size = {800, 600})
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        auto session = CaptureSession::make(image, kind, 1, QRectF(0, 0, size.width(), size.height()));
        store.registerSession(session);
        // Registering adds no hold of its own: after this single retain, one more retain brings
        // the count to 2. The retain has to follow the registration, since a retain for an id the
        // store does not hold is ignored.
        store.retain(session->id());
        return session;
    }

    QString line(const std::shared_ptr<CaptureSession>& session, const QString& rest) const
    {
        return "Kestrune intelligence: session " + session->id8() + rest;
    }
};

KestruneKit::Finding email()
{
    return {KestruneKit::FindingType::email, QRectF(0.1, 0.2, 0.3, 0.1), 0.9, QStringLiteral("a@b.example"), {}};
}

} // namespace

TEST_F(CaptureSessionStoreTest, RegistrationLogsTheUpperCaseShortIdKindAndSize)
{
    const auto still = registered();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}$").match(still->id8()).hasMatch()) << still->id8().toStdString();
    EXPECT_TRUE(still->id().toString(QUuid::WithoutBraces).toUpper().startsWith(still->id8()));
    EXPECT_TRUE(log.contains(line(still, " registered (still 800x600)")));
    const auto opened = registered(CaptureKind::opened, {3, 2});
    EXPECT_TRUE(log.contains(line(opened, " registered (opened 3x2)")));
    EXPECT_EQ(opened->scanState(), ScanState::pending());
    store.release(still->id());
    store.release(opened->id());
}

TEST_F(CaptureSessionStoreTest, TheLastReleaseDropsTheSessionAndLaterOnesDoNothing)
{
    const auto session = registered();
    const QUuid id = session->id();
    store.retain(id);
    EXPECT_EQ(store.holders(id), 2);
    store.release(id);
    EXPECT_EQ(store.holders(id), 1);
    EXPECT_EQ(store.session(id), session);
    store.release(id);
    EXPECT_EQ(store.session(id), nullptr);
    // A dropped session has no count at all, which is different from a count of zero. The test's
    // own pointer still keeps the object alive, so its short id can be used for the log lines.
    EXPECT_FALSE(store.holders(id).has_value());
    EXPECT_EQ(log.lines().count(line(session, " dropped (no holders)")), 1);

    store.retain(id); // ignored once dropped
    store.release(id);
    EXPECT_EQ(log.lines().count(line(session, " dropped (no holders)")), 1);
    EXPECT_FALSE(store.holders(id).has_value());
}

TEST_F(CaptureSessionStoreTest, AResolvedScanReachesEveryObserverWithItsDuration)
{
    const auto session = registered();
    int calls = 0;
    QUuid second;
    session->addObserver([&](CaptureSession& observed) {
        ++calls;
        EXPECT_EQ(&observed, session.get());
        // The id is captured by reference because it is assigned only after this lambda is made;
        // it must be set before the first notification.
        session->removeObserver(second); // does not change the round under way
    });
    second = session->addObserver([&](CaptureSession&) { ++calls; });
    store.resolve(session->id(), {email()}, 0.5);
    // Both observers ran, although the first removed the second during the round. The next round
    // adds one call, from 2 to 3.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(session->scanState(), ScanState::completed({email()}, 0.5));
    EXPECT_TRUE(log.contains(line(session, " scan completed (1 findings, 0.50s)")));

    // The same value again still notifies; the removed observer is gone now.
    session->setScanState(ScanState::completed({email()}, 0.5));
    EXPECT_EQ(calls, 3);
    store.release(session->id());
}

TEST_F(CaptureSessionStoreTest, ResultsAndSkipsForDroppedSessionsOnlyLog)
{
    const auto session = registered();
    store.release(session->id());
    store.resolve(session->id(), {}, 1.234);
    EXPECT_TRUE(log.contains(line(session, " resolved after drop, discarded")));
    EXPECT_EQ(session->scanState(), ScanState::pending());
    // The skip is logged even for a dropped session, but the state of the object the test still
    // holds stays pending.
    store.markSkipped(session->id());
    EXPECT_TRUE(log.contains(line(session, " skipped")));
    EXPECT_EQ(session->scanState(), ScanState::pending());
}

TEST_F(CaptureSessionStoreTest, OnlyASkippedScanIsQueuedAgain)
{
    std::vector<std::pair<QUuid, bool>> submitted;
    store.setScanSubmitter([&](const QUuid& id, const QImage& image, bool landedOnDisk) {
        EXPECT_EQ(image.size(), QSize(800, 600));
        submitted.emplace_back(id, landedOnDisk);
    });
    const auto session = registered();
    std::vector<ScanState::Case> heard;
    session->addObserver([&](CaptureSession& s) { heard.push_back(s.scanState().state); });

    store.requestRescan(session->id()); // pending
    store.resolve(session->id(), {}, 2);
    store.requestRescan(session->id()); // completed
    EXPECT_EQ(log.lines().count("Kestrune intelligence: rescan ignored for session " + session->id8()
                                + ", scan not skipped"),
              2);
    EXPECT_TRUE(submitted.empty());

    session->setScanState(ScanState::skipped());
    store.requestRescan(session->id());
    EXPECT_TRUE(log.contains("Kestrune intelligence: rescan requested (session " + session->id8() + ")"));
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0], std::pair(session->id(), false));
    // The refused requests notified nobody. The accepted one set the state back to pending, which
    // is the third entry.
    EXPECT_EQ(heard, (std::vector{ScanState::Case::completed, ScanState::Case::skipped, ScanState::Case::pending}));
    store.release(session->id());
}

TEST(CaptureSessionScanStateTest, EqualityComparesFindingsAndDurationOnlyWhenCompleted)
{
    EXPECT_EQ(ScanState::pending(), ScanState::pending());
    EXPECT_FALSE(ScanState::pending() == ScanState::skipped());
    EXPECT_EQ(ScanState::completed({}, 1), ScanState::completed({}, 1));
    EXPECT_FALSE(ScanState::completed({}, 1) == ScanState::completed({}, 2));
    EXPECT_FALSE(ScanState::completed({email()}, 1) == ScanState::completed({}, 1));
}

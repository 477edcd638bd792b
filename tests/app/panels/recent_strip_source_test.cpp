// The recent captures for the tray card: one shared probe, deadlines that fall back to the
// records last known, and the history probe itself.
#include "app/capture/CaptureHistory.h"
#include "app/panels/RecentStripSource.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPromise>
#include <QTemporaryDir>
#include <QThread>

#include <deque>
#include <memory>

using namespace Kestrune;
using KestruneKit::CaptureRecord;

namespace {

// Runs the event loop until `done` holds or the time is up. Answers and deadlines arrive as events
// on this thread, so merely sleeping would never let them in. With a condition that stays false it
// simply lets that much time pass.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    // Asked once more, so a condition met in the last round still counts.
    return done();
}

// Everything but the name is fixed, so two records made with the same name compare equal.
CaptureRecord record(const QString& name)
{
    return {QUrl::fromLocalFile("/captures/" + name), KestruneKit::CaptureRecordKind::still, 10, 20,
            QDateTime::fromSecsSinceEpoch(1000, Qt::UTC)};
}

// Probes the test finishes by hand, in the order they were started.
struct ManualProbes {
    // The unfinished probes, oldest first; `started` counts finished ones too.
    std::deque<std::shared_ptr<QPromise<RecentStripSource::Records>>> running;
    int started = 0;

    // The factory keeps a pointer to this object, so the probes must outlive the source that uses
    // them; the tests declare them first.
    RecentStripSource::ProbeFactory factory()
    {
        return [this] {
            auto promise = std::make_shared<QPromise<RecentStripSource::Records>>();
            promise->start();
            running.push_back(promise);
            ++started;
            return promise->future();
        };
    }

    // Finishes the oldest running probe; there must be one. The result goes in before finish(),
    // since a finished future takes no more results.
    void finish(RecentStripSource::Records records)
    {
        auto promise = running.front();
        running.pop_front();
        promise->addResult(std::move(records));
        promise->finish();
    }
};

// Each slot() call reserves one place and returns the callback that fills it; an empty place means
// not answered yet.
struct Answers {
    std::vector<std::optional<RecentStripSource::Records>> got;

    std::function<void(RecentStripSource::Records)> slot()
    {
        // The callback keeps the index, not a reference, because later slots can make the vector
        // move its elements.
        const size_t index = got.size();
        got.emplace_back();
        return [this, index](RecentStripSource::Records records) {
            EXPECT_FALSE(got[index]) << "answered twice";
            got[index] = std::move(records);
        };
    }
};

} // namespace

TEST(RecentStripSource, AShortDeadlineGetsWhatIsKnownAndALaterCallWhatTheProbeFound)
{
    ManualProbes probes;
    RecentStripSource source(probes.factory());
    Answers answers;
    // The probe is not finished by hand until later, so only the deadline can answer. Running out
    // of time ends the wait, not the probe, which is still going afterwards.
    source.records(std::chrono::milliseconds(10), answers.slot());
    ASSERT_TRUE(waitFor([&] { return answers.got[0].has_value(); }));
    EXPECT_TRUE(answers.got[0]->empty()) << "nothing known yet";
    EXPECT_TRUE(source.probing());

    // The probe delivers after the deadline: the records are kept for the next caller.
    probes.finish({record("a.png")});
    ASSERT_TRUE(waitFor([&] { return !source.probing(); }));
    EXPECT_EQ(source.lastKnown(), RecentStripSource::Records{record("a.png")});

    // A call made now starts a fresh probe; when its deadline passes first, it gets those records.
    source.records(std::chrono::milliseconds(10), answers.slot());
    // The earlier probe has ended, so this call needs a new one. Its caller still gets the first
    // probe's records when the 10 ms pass.
    EXPECT_EQ(probes.started, 2);
    ASSERT_TRUE(waitFor([&] { return answers.got[1].has_value(); }));
    EXPECT_EQ(*answers.got[1], RecentStripSource::Records{record("a.png")});
    probes.finish({record("b.png"), record("a.png")});
    ASSERT_TRUE(waitFor([&] { return !source.probing(); }));
    // A new result replaces the old list: b and a make two, where adding to it would give three.
    EXPECT_EQ(source.lastKnown().size(), 2u);
}

// One caller's deadline must neither end the shared probe nor answer the others: the third gets
// the empty list early, and the first two wait for the real result.
TEST(RecentStripSource, CallersDuringOneProbeShareItAndEachIsAnsweredOnce)
{
    ManualProbes probes;
    RecentStripSource source(probes.factory());
    Answers answers;
    source.records(std::chrono::seconds(5), answers.slot());
    source.records(std::chrono::seconds(5), answers.slot());
    source.records(std::chrono::milliseconds(5), answers.slot()); // gives up first
    EXPECT_EQ(probes.started, 1) << "one probe for all";
    ASSERT_TRUE(waitFor([&] { return answers.got[2].has_value(); }));
    EXPECT_TRUE(answers.got[2]->empty());

    probes.finish({record("c.png")});
    ASSERT_TRUE(waitFor([&] { return answers.got[0] && answers.got[1]; }));
    EXPECT_EQ(*answers.got[0], RecentStripSource::Records{record("c.png")});
    EXPECT_EQ(*answers.got[1], RecentStripSource::Records{record("c.png")});
    // The long deadlines end later without answering again (checked by the slots).
    waitFor([] { return false; }, 50);
}

TEST(RecentStripSource, TheHistoryProbeGivesAtMostFiveLiveRecordsNewestFirst)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    // Set before anything is recorded, so the history is written and read in the temporary folder.
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    for (int i = 1; i <= 7; ++i) {
        const QString path = home.filePath(QStringLiteral("capture-%1.png").arg(i));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Not a real picture: the probe goes by the file being there, not by what is in it.
        file.write("png");
        file.close();
        recordInHistory(path, CaptureKind::still, i, i);
    }
    // The second newest. It must not use up one of the five places: skipping it after taking five
    // would leave only 7, 5, 4 and 3. As it is, capture-2 moves up and capture-1 is the one past
    // the limit.
    QFile::remove(home.filePath("capture-6.png")); // gone: skipped

    RecentStripSource source(RecentStripSource::historyProbe());
    Answers answers;
    source.records(std::chrono::seconds(5), answers.slot());
    ASSERT_TRUE(waitFor([&] { return answers.got[0].has_value(); }));
    // Put back only after the answer has come, since the probe needs the temporary folder until
    // then.
    qputenv("XDG_DATA_HOME", savedData);
    QStringList names;
    for (const CaptureRecord& r : *answers.got[0]) {
        names << r.fileURL.fileName();
    }
    EXPECT_EQ(names, QStringList({"capture-7.png", "capture-5.png", "capture-4.png", "capture-3.png", "capture-2.png"}))
        << "the five newest whose files are still there";
}

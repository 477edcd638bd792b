// The audio inputs a private PulseAudio server offers, asked for on the interface thread, also
// while the server is stopped (SIGSTOP) as a wedged server would be.
#include "platform/audio/AudioInputs.h"
#include "tests/app/recording/PrivateSoundServer.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <future>

namespace AudioInputs = KestrunePlatform::AudioInputs;

namespace {

bool offers(const AudioInputs::Listing& listing, const QString& id)
{
    return std::any_of(listing.inputs.begin(), listing.inputs.end(), [&](const AudioInputs::Input& input) { return input.id == id; });
}

TEST(AudioInputs, TheInterfaceThreadIsNotHeldByAServerThatDoesNotAnswer)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=kst_sine"}));
    ASSERT_TRUE(server.pactl({"set-default-source", "kst_sine"}));
    qputenv("PULSE_SERVER", server.server().toUtf8());

    const AudioInputs::Listing answered = AudioInputs::list();
    EXPECT_TRUE(offers(answered, QStringLiteral("kst_sine")));
    ASSERT_TRUE(answered.defaultInput);
    EXPECT_EQ(answered.defaultInput->id, QStringLiteral("kst_sine"));

    // A panel that shows the inputs asks more than once as it opens: with the server stopped,
    // together they wait about a second, not two seconds each, and both give the inputs as the
    // server last listed them (the chosen one is not taken for gone).
    ASSERT_TRUE(server.freeze());
    QElapsedTimer timer;
    timer.start();
    const AudioInputs::Listing first = AudioInputs::list();
    const qint64 firstTook = timer.restart();
    const AudioInputs::Listing second = AudioInputs::list();
    const qint64 secondTook = timer.elapsed();
    server.thaw();
    EXPECT_TRUE(offers(first, QStringLiteral("kst_sine")));
    EXPECT_TRUE(offers(second, QStringLiteral("kst_sine")));
    ASSERT_TRUE(second.defaultInput);
    EXPECT_EQ(second.defaultInput->id, QStringLiteral("kst_sine"));
    EXPECT_LT(firstTook, KestruneTest::deadline(1500)) << "the interface waited on the stopped server";
    EXPECT_LT(secondTook, KestruneTest::deadline(200)) << "the interface waited again on the same stopped server";

    // Once the server answers again, so does the listing: an input added since shows.
    ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=kst_sine_later"}));
    QElapsedTimer recovery;
    recovery.start();
    AudioInputs::Listing again;
    while (!offers(again, QStringLiteral("kst_sine_later")) && recovery.elapsed() < KestruneTest::deadline(5000)) {
        again = AudioInputs::list();
    }
    EXPECT_TRUE(offers(again, QStringLiteral("kst_sine_later")));
    qunsetenv("PULSE_SERVER");
}

// A server stopped for longer than a listing's time-out: every later question, on the interface
// thread and off it, still gives the inputs as the server last listed them (marked stale), so
// the chosen microphone is never taken for gone. Only a server that answers with no inputs, or
// one that is gone, empties the listing.
TEST(AudioInputs, AServerStoppedPastTheTimeOutKeepsTheLastListingAndOnlyAnEmptyAnswerOrAGoneServerEmptiesIt)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    const auto module = server.pactlOutput({"load-module", "module-sine-source", "source_name=kst_kept"});
    ASSERT_TRUE(module);
    ASSERT_TRUE(server.pactl({"set-default-source", "kst_kept"}));
    qputenv("PULSE_SERVER", server.server().toUtf8());

    const AudioInputs::Listing answered = AudioInputs::list();
    ASSERT_TRUE(offers(answered, QStringLiteral("kst_kept")));
    EXPECT_FALSE(answered.stale);

    ASSERT_TRUE(server.freeze());
    const auto offWorker = [] { return std::async(std::launch::async, [] { return AudioInputs::list(); }).get(); };
    // The first questions run into the time-out (two seconds on a worker); the later ones are
    // asked once it has long passed, as a menu opened a while after the server stopped would.
    std::vector<std::pair<const char*, AudioInputs::Listing>> asked;
    asked.emplace_back("worker, at the stop", offWorker());
    asked.emplace_back("interface, at the time-out", AudioInputs::list());
    QThread::msleep(1500);
    asked.emplace_back("interface, past the time-out", AudioInputs::list());
    asked.emplace_back("interface, again", AudioInputs::list());
    asked.emplace_back("worker, past the time-out", offWorker());
    server.thaw();
    for (const auto& [when, listing] : asked) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(offers(listing, QStringLiteral("kst_kept")));
        ASSERT_TRUE(listing.defaultInput);
        EXPECT_EQ(listing.defaultInput->id, QStringLiteral("kst_kept"));
        EXPECT_TRUE(listing.stale);
    }

    // The server answers again: with its inputs gone, the listing is empty and current.
    ASSERT_TRUE(server.pactl({"unload-module", *module}));
    QElapsedTimer recovery;
    recovery.start();
    AudioInputs::Listing emptied = AudioInputs::list();
    while ((emptied.stale || offers(emptied, QStringLiteral("kst_kept"))) && recovery.elapsed() < KestruneTest::deadline(5000)) {
        emptied = AudioInputs::list();
    }
    EXPECT_FALSE(offers(emptied, QStringLiteral("kst_kept")));
    EXPECT_FALSE(emptied.stale);

    // A server that is gone has no inputs, whatever it listed before.
    ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=kst_before_the_end"}));
    ASSERT_TRUE(offers(offWorker(), QStringLiteral("kst_before_the_end")));
    server.kill();
    const AudioInputs::Listing gone = offWorker();
    EXPECT_TRUE(gone.inputs.empty());
    EXPECT_FALSE(gone.stale);
    EXPECT_TRUE(AudioInputs::list().inputs.empty());
    qunsetenv("PULSE_SERVER");
}

// The client library gives up on a server that has said nothing for thirty seconds, as it does on
// one that is gone; a stopped server is not gone: past that time its last listing still stands,
// for a waiting caller and for the interface alike, until the server answers again.
TEST(AudioInputs, AServerStoppedPastTheClientLibrarysOwnGiveUpStillKeepsTheLastListing)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=kst_long"}));
    ASSERT_TRUE(server.pactl({"set-default-source", "kst_long"}));
    qputenv("PULSE_SERVER", server.server().toUtf8());
    ASSERT_TRUE(offers(AudioInputs::list(), QStringLiteral("kst_long")));

    ASSERT_TRUE(server.freeze());
    const auto offWorker = [] { return std::async(std::launch::async, [] { return AudioInputs::list(); }).get(); };
    std::vector<std::pair<const char*, AudioInputs::Listing>> asked;
    asked.emplace_back("worker, at the stop", offWorker());
    // The question sent at the stop ends when the library gives up on it, thirty seconds on.
    QThread::sleep(32);
    asked.emplace_back("worker, past the give-up", offWorker());
    asked.emplace_back("interface, past the give-up", AudioInputs::lastListed());
    server.thaw();
    for (const auto& [when, listing] : asked) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(offers(listing, QStringLiteral("kst_long")));
        ASSERT_TRUE(listing.defaultInput);
        EXPECT_EQ(listing.defaultInput->id, QStringLiteral("kst_long"));
        EXPECT_TRUE(listing.stale);
    }

    // Running again, the server answers afresh.
    QElapsedTimer recovery;
    recovery.start();
    AudioInputs::Listing again = AudioInputs::list();
    while (again.stale && recovery.elapsed() < KestruneTest::deadline(5000)) {
        again = AudioInputs::list();
    }
    EXPECT_FALSE(again.stale);
    EXPECT_TRUE(offers(again, QStringLiteral("kst_long")));
    qunsetenv("PULSE_SERVER");
}

} // namespace

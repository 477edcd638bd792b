// The audio inputs a private PulseAudio server offers, asked for on the interface thread, also
// while the server is stopped (SIGSTOP) as a wedged server would be.
#include "platform/audio/AudioInputs.h"
#include "tests/app/recording/PrivateSoundServer.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>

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

} // namespace

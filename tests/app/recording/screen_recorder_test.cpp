/*
 * Drives a ScreenRecorder by hand through its public fields, without filming anything. The
 * session's phase, together with the conversion task and its cancelled flag, decides which
 * activity is reported. Each accepted start raises the generation, and a teardown acts only when
 * it is given the current one. The capture gate is state outside the recorder, so a test that
 * claims it must see it released before the next test runs.
 */
#include "app/recording/ScreenRecorder.h"

#include "app/capture/CaptureGate.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using Kestrune::RecordingActivity;
using Kestrune::ScreenRecorder;
namespace CaptureGate = Kestrune::CaptureGate;

namespace {

class ScreenRecorderTest : public testing::Test {
protected:
    // Runs even when an ASSERT has left the test early, for example between the claim and the
    // teardown that gives it back. The busy check keeps a gate the test already released from
    // being released twice.
    void TearDown() override
    {
        if (CaptureGate::isBusy()) {
            CaptureGate::release();
        }
    }
};

TEST_F(ScreenRecorderTest, StartsIdleWithNothingHeld)
{
    const ScreenRecorder recorder;
    EXPECT_EQ(recorder.activity(), RecordingActivity::idle);
    EXPECT_EQ(recorder.generation, 0);
    EXPECT_EQ(recorder.output, Kestrune::RecordingOutput::movie());
    EXPECT_EQ(recorder.scale, 1.0);
    EXPECT_EQ(recorder.filmedPixelSize, (ScreenRecorder::PixelSize{0, 0}));
    EXPECT_FALSE(recorder.writer || recorder.sink || recorder.stream || recorder.timer);
    EXPECT_EQ(&ScreenRecorder::shared(), &ScreenRecorder::shared());
}

TEST_F(ScreenRecorderTest, ActivityFollowsThePhase)
{
    ScreenRecorder recorder;
    ASSERT_TRUE(recorder.session.begin());
    EXPECT_EQ(recorder.activity(), RecordingActivity::recording);
    ASSERT_TRUE(recorder.session.markRecording(QDateTime::currentDateTime()));
    EXPECT_EQ(recorder.activity(), RecordingActivity::recording);
    ASSERT_TRUE(recorder.session.stop());
    EXPECT_EQ(recorder.activity(), RecordingActivity::saving);
    ASSERT_TRUE(recorder.session.progress(0.1));
    // Converting without a conversion running (a sound mix) is saving.
    EXPECT_EQ(recorder.activity(), RecordingActivity::saving);
    // An engaged but empty task is enough: the activity looks at whether a conversion is held, not
    // at its result.
    recorder.conversionTask = Kestrune::StoppableTask<Kestrune::RecordingGIFConversion::Result>{};
    EXPECT_EQ(recorder.activity(), RecordingActivity::converting);
    // A cancelled conversion that is still ending offers nothing until the movie is out.
    recorder.conversionCancelled = true;
    EXPECT_EQ(recorder.activity(), RecordingActivity::saving);
    ASSERT_TRUE(recorder.session.finish(QUrl::fromLocalFile(QStringLiteral("/tmp/x.mov"))));
    EXPECT_EQ(recorder.activity(), RecordingActivity::idle);
}

TEST_F(ScreenRecorderTest, TearDownReleasesOnlyTheCurrentGeneration)
{
    ScreenRecorder recorder;
    int changes = 0;
    recorder.onStateChange = [&] { ++changes; };
    const int first = recorder.acceptStart();
    const int second = recorder.acceptStart();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    // Claimed by the test itself, since acceptStart only hands out a number here. The gate then
    // shows which teardown let go.
    ASSERT_TRUE(CaptureGate::claim());
    recorder.timer = std::make_unique<QTimer>();
    recorder.timer->start(1000);
    QTemporaryDir folder;
    auto writer = KestruneKit::VideoFileWriter::create(folder.filePath(QStringLiteral("held.mov")), 16, 16, 60,
                                                       KestruneKit::RecordingColorSpace::sRGB, {});
    ASSERT_TRUE(writer);
    recorder.writer = std::shared_ptr<KestruneKit::VideoFileWriter>(std::move(*writer));
    recorder.sink = std::make_shared<Kestrune::RecordingSink>(recorder.writer);
    // Watches the writer without owning it, so that it expires only if the teardown drops both the
    // recorder's reference and the sink's.
    const std::weak_ptr<KestruneKit::VideoFileWriter> heldWriter = recorder.writer;

    // Generation 1 is stale once 2 has been accepted, so this call must leave the gate, timer,
    // writer and sink alone and report no change. Otherwise a late ending of an old recording
    // would tear down the new one.
    recorder.tearDown(first);
    EXPECT_TRUE(CaptureGate::isBusy());
    EXPECT_TRUE(recorder.timer);
    EXPECT_TRUE(recorder.writer && recorder.sink);
    EXPECT_EQ(changes, 0);

    bool waiterRan = false;
    CaptureGate::whenReleased([&] { waiterRan = true; });
    // The current generation frees everything, runs the gate's waiter before returning and reports
    // a single change. The number itself stays at 2, as only a start raises it.
    recorder.tearDown(second);
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_TRUE(waiterRan);
    EXPECT_FALSE(recorder.timer || recorder.writer || recorder.sink || recorder.stream);
    EXPECT_TRUE(heldWriter.expired());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(recorder.generation, 2);
}

} // namespace

// Failures of the encoder cannot be provoked on demand, so these tests hand the writer an asset
// writer that fails after a given number of pictures.
#include "kit/media/VideoFileWriter.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace KestruneKit {
namespace {

using namespace MediaFixtures;
using KestrunePlatform::AssetWriter;
using Failure = VideoFileWriter::Failure;

// Plays the asset writer with no encoder behind it. Both inputs work on the owner's one status: it
// goes from unknown to writing in startWriting, and the picture that reaches m_failAfter turns it
// to failed. From then on neither input is ready and both refuse what they are given, just as they
// do before writing has started.
class FailingAssetWriter : public AssetWriter {
public:
    class Video : public VideoInput {
    public:
        explicit Video(FailingAssetWriter& owner) : m_owner(owner) { }
        bool isReadyForMoreMediaData() const override { return m_owner.m_status == Status::writing; }
        void markAsFinished() override { }
        bool append(const PixelBuffer&, MediaTime) override
        {
            // The count goes up before the comparison, so the picture that reaches the limit is
            // itself refused. With m_failAfter at 3, pictures one and two return true and the
            // third sets failed and returns false; with 1 the very first picture fails.
            if (++m_owner.m_pictures >= m_owner.m_failAfter) {
                m_owner.m_status = Status::failed;
            }
            return m_owner.m_status == Status::writing;
        }

    private:
        // A plain reference to the writer that made this input: the input is handed out in a
        // shared_ptr but does not keep its owner alive, so it must not be used after the owner is
        // gone.
        FailingAssetWriter& m_owner;
    };

    class Audio : public AudioInput {
    public:
        explicit Audio(FailingAssetWriter& owner) : m_owner(owner) { }
        bool isReadyForMoreMediaData() const override { return m_owner.m_status == Status::writing; }
        void markAsFinished() override { }
        bool append(const AudioSampleBuffer&) override { return m_owner.m_status == Status::writing; }

    private:
        FailingAssetWriter& m_owner;
    };

    FailingAssetWriter(QString path, int failAfter) : m_path(std::move(path)), m_failAfter(failAfter) { }

    void setMovieFragmentInterval(MediaTime) override { }
    std::shared_ptr<VideoInput> makeVideoInput(const VideoSettings&) override { return std::make_shared<Video>(*this); }
    std::shared_ptr<AudioInput> makeAudioInput(const AudioSettings&) override { return std::make_shared<Audio>(*this); }
    bool add(const std::shared_ptr<Input>&) override { return true; }
    bool startWriting() override
    {
        // Leaves a real, empty file at the path, closed again when this function returns. The
        // tests look for that file to see whether the partial movie was kept or removed.
        QFile file(m_path);
        file.open(QIODevice::WriteOnly);
        m_status = Status::writing;
        return true;
    }
    void startSession(MediaTime) override { }
    void endSession(MediaTime) override { }
    Status status() const override { return m_status; }
    QString errorDescription() const override
    {
        // The text exists only in the failed state. The first test expects it unchanged in the
        // Failure that the handler and finish() give.
        return m_status == Status::failed ? QStringLiteral("no space left on device") : QString();
    }
    // Only a running writer can complete; a failed one stays failed, so finishing cannot hide the
    // failure.
    void finishWriting() override { m_status = m_status == Status::writing ? Status::completed : m_status; }
    void cancelWriting() override { m_status = Status::cancelled; }

private:
    QString m_path;
    int m_failAfter;
    int m_pictures = 0;
    Status m_status = Status::unknown;
};

// Builds a real VideoFileWriter around the failing asset writer through the factory argument of
// create(). The microphone is the only sound source asked for, which is why the system's sound is
// refused in the last test. The limit is captured by value, so the factory does not depend on this
// function's parameters.
std::unique_ptr<VideoFileWriter> failingWriter(const QString& path, int failAfter)
{
    auto made = VideoFileWriter::create(path, 64, 64, 30, RecordingColorSpace::sRGB, {RecordingAudioSource::microphone},
                                        [failAfter](const QString& p) -> std::expected<std::unique_ptr<AssetWriter>, QString> {
                                            return std::make_unique<FailingAssetWriter>(p, failAfter);
                                        });
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
}

TEST(VideoFileWriterFailureTest, TellsTheFirstFailureOnceAndThrowsItAtTheFinish)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("movie.mov"));
    auto writer = failingWriter(path, 3);
    QList<Failure> told;
    writer->setFailureHandler([&](const Failure& failure) { told.append(failure); });
    // Goes well past the failure, which comes with the third picture (i = 2), to show that the
    // buffers after it bring no second call. At 48,000 samples a second, 1,600 samples last 1/30
    // s, so each sound buffer covers exactly its picture's time.
    for (int i = 0; i < 10; ++i) {
        writer->appendVideo(picture(64, 64, i), MediaTime::make(i, 30));
        writer->appendAudio(sound(floatFormat(1, false), i * 1600, 1600), RecordingAudioSource::microphone);
    }
    const Failure expected{Failure::Kind::writer, QStringLiteral("no space left on device")};
    ASSERT_EQ(told, QList<Failure>{expected});
    // Pictures 0 and 1 were taken; the one that hit the failure is not counted.
    EXPECT_EQ(writer->appendedCount(), 2);
    EXPECT_EQ(writer->failure(), expected);
    // finish() returns the failure already told instead of a new one, and leaves the file on disk.
    // Removing it takes the separate call to cancel(), and neither call tells the handler again.
    const auto finished = writer->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), expected);
    EXPECT_TRUE(QFileInfo::exists(path));
    writer->cancel(); // after a failure the partial movie goes
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(told.size(), 1);
}

TEST(VideoFileWriterFailureTest, AHandlerSetLaterIsToldAtTheNextBuffer)
{
    QTemporaryDir folder;
    // A limit of 1 makes the first picture fail while no handler is set, so the writer has to keep
    // the failure for later.
    auto writer = failingWriter(folder.filePath(QStringLiteral("movie.mov")), 1);
    EXPECT_FALSE(writer->appendVideo(picture(64, 64, 0), MediaTime::make(0, 30)));
    int told = 0;
    // The handler may call back into the writer: it runs after the writer's queue was left.
    writer->setFailureHandler([&](const Failure&) {
        ++told;
        EXPECT_TRUE(writer->failure().has_value());
    });
    // Setting the handler does not call it, even with a failure waiting; the next append does.
    EXPECT_EQ(told, 0);
    EXPECT_EQ(writer->appendAudio(sound(floatFormat(1, false), 0, 1024), RecordingAudioSource::microphone),
              VideoFileWriter::AudioAppendResult::refused);
    EXPECT_EQ(told, 1);
    writer->appendVideo(picture(64, 64, 1), MediaTime::make(1, 30));
    EXPECT_EQ(told, 1);
}

TEST(VideoFileWriterFailureTest, SoundBeforeTheFirstFrameIsHeldAndEndsQuietly)
{
    QTemporaryDir folder;
    // Only one picture is appended below, so a limit of 1000 is never reached and this writer ends
    // normally.
    auto writer = failingWriter(folder.filePath(QStringLiteral("movie.mov")), 1000);
    EXPECT_EQ(writer->endAudio(RecordingAudioSource::system), VideoFileWriter::AudioEnd::leftOut);
    EXPECT_EQ(writer->appendAudio(sound(floatFormat(2, true), 0, 1024), RecordingAudioSource::system),
              VideoFileWriter::AudioAppendResult::refused);
    // A change of format before writing started withdraws the lane: no microphone track.
    EXPECT_EQ(writer->appendAudio(sound(floatFormat(2, true), 0, 1024), RecordingAudioSource::microphone),
              VideoFileWriter::AudioAppendResult::formatChanged);
    // No microphone buffer came before the two-channel one, so its format was not judged against
    // an earlier buffer. Once withdrawn, the lane answers like a source that was never asked for,
    // and the movie is still made, with pictures alone.
    EXPECT_EQ(writer->endAudio(RecordingAudioSource::microphone), VideoFileWriter::AudioEnd::leftOut);
    ASSERT_TRUE(writer->appendVideo(picture(64, 64, 0), MediaTime::make(0, 30)));
    const auto outcome = writer->finish();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->movie->audio.isEmpty());
}

} // namespace
} // namespace KestruneKit

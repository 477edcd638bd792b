/*
 * Checks what the sink does with pictures and sound on the way to a real movie writer in a
 * temporary folder. It counts what arrives, passes on what can be written and reports the end of
 * the sound through a callback. The tests compare its counts with the writer's, so a buffer that
 * was seen but not written shows up.
 */
#include "app/recording/RecordingSink.h"

#include "platform/audio/SystemSoundStream.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using Kestrune::RecordingSink;
using KestruneKit::RecordingAudioSource;
using KestruneKit::VideoFileWriter;
using KestrunePlatform::AudioSampleBuffer;
using KestrunePlatform::MediaTime;
using KestrunePlatform::PixelBuffer;
using KestrunePlatform::ScreenStreamFrame;

namespace {

class RecordingSinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        auto made = VideoFileWriter::create(m_folder.filePath(QStringLiteral("sink.mov")), 16, 16, 60,
                                            KestruneKit::RecordingColorSpace::sRGB, {RecordingAudioSource::system});
        ASSERT_TRUE(made);
        // Shared with the sink, so the tests can read the writer's own counters.
        m_writer = std::shared_ptr<VideoFileWriter>(std::move(*made));
        m_sink = std::make_shared<RecordingSink>(m_writer);
    }

    static ScreenStreamFrame frame(int index, std::optional<int> status)
    {
        ScreenStreamFrame f;
        f.time = MediaTime::make(index, 60);
        f.status = status;
        // A picture is attached for the idle status too, so that frame is refused for its status
        // and not for lack of a picture.
        if (status) {
            f.picture = PixelBuffer::make(16, 16);
        }
        return f;
    }

    static AudioSampleBuffer sound(int index, double rate)
    {
        AudioSampleBuffer buffer;
        buffer.format = KestrunePlatform::SystemSoundStream::format();
        buffer.format->sampleRate = rate;
        // Stays on the 48000 time base whatever the rate. Buffers follow each other every 10 ms,
        // and only the format differs.
        buffer.presentationTime = MediaTime::make(index * 480, 48000);
        buffer.frameCount = 480;
        buffer.buffers = {QByteArray(480 * 8, '\0')};
        return buffer;
    }

    // Declared first and so destroyed last, after the sink and writer are released.
    QTemporaryDir m_folder;
    std::shared_ptr<VideoFileWriter> m_writer;
    std::shared_ptr<RecordingSink> m_sink;
};

TEST_F(RecordingSinkTest, CountsEveryPictureUnderItsStatusAndWritesOnlyCompleteOnes)
{
    EXPECT_TRUE(m_sink->appendScreen(frame(0, 0)));
    EXPECT_FALSE(m_sink->appendScreen(frame(1, 1))); // idle
    EXPECT_FALSE(m_sink->appendScreen(frame(2, std::nullopt))); // not grabbed: no status
    EXPECT_TRUE(m_sink->appendScreen(frame(3, 0)));
    EXPECT_FALSE(m_sink->appendScreen(frame(4, std::nullopt)));

    // Pictures without a status are counted under -1.
    const QMap<int, qint64> expected{{0, 2}, {1, 1}, {-1, 2}};
    EXPECT_EQ(m_sink->counts(), expected);
    EXPECT_EQ(m_writer->appendedCount(), 2);
    EXPECT_EQ(m_writer->droppedCount(), 0);
}

TEST_F(RecordingSinkTest, AFormatChangeEndsTheComputerSoundOnceAndLaterBuffersAreStillCounted)
{
    int told = 0;
    QString reason;
    m_sink->setOnAudioEnded([&](const QString& r, bool) {
        ++told;
        reason = r;
    });
    ASSERT_TRUE(m_sink->appendScreen(frame(0, 0)));
    EXPECT_EQ(m_sink->appendAudio(sound(0, 48000)), VideoFileWriter::AudioAppendResult::accepted);
    EXPECT_FALSE(m_sink->audioEnded());
    EXPECT_EQ(m_sink->appendAudio(sound(1, 44100)), VideoFileWriter::AudioAppendResult::formatChanged);
    EXPECT_NE(m_sink->appendAudio(sound(2, 44100)), VideoFileWriter::AudioAppendResult::accepted);
    // Going back to the first format does not revive the sound.
    EXPECT_NE(m_sink->appendAudio(sound(3, 48000)), VideoFileWriter::AudioAppendResult::accepted);

    EXPECT_TRUE(m_sink->audioEnded());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(reason, QStringLiteral("the computer's audio changed its sound format"));
    // One accepted buffer and three refused ones.
    EXPECT_EQ(m_sink->audioCount(), 4);
}

} // namespace

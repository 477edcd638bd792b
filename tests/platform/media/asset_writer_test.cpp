#include "platform/media/AssetWriter.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>

namespace KestrunePlatform {
namespace {

QByteArray run(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error")} + arguments);
    process.waitForFinished(60000);
    return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
}

AudioStreamDescription int16Mono()
{
    AudioStreamDescription format;
    format.sampleRate = 48000;
    format.formatID = AudioStreamDescription::linearPCM;
    format.formatFlags = AudioStreamDescription::flagIsSignedInteger | AudioStreamDescription::flagIsPacked;
    format.bytesPerPacket = format.bytesPerFrame = 2;
    format.framesPerPacket = 1;
    format.channelsPerFrame = 1;
    format.bitsPerChannel = 16;
    return format;
}

TEST(AssetWriterTest, NeverReplacesAnExistingFile)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("taken.mov"));
    QFile taken(path);
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("keep me");
    taken.close();
    EXPECT_FALSE(AssetWriter::create(path).has_value());
    EXPECT_FALSE(AssetWriter::create(folder.filePath(QStringLiteral("none/x.mov"))).has_value());

    // A file that appears between creating the writer and writing is left alone too.
    const QString later = folder.filePath(QStringLiteral("later.mov"));
    auto writer = AssetWriter::create(later);
    ASSERT_TRUE(writer.has_value());
    auto input = (*writer)->makeVideoInput({16, 16, 1000000, 30});
    ASSERT_TRUE((*writer)->add(input));
    QFile::copy(path, later);
    EXPECT_FALSE((*writer)->startWriting());
    EXPECT_EQ((*writer)->status(), AssetWriter::Status::failed);
    QFile kept(later);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
}

TEST(AssetWriterTest, EncodesOddSizesAndIntegerSound)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("odd.mov"));
    auto writer = std::move(*AssetWriter::create(path));
    writer->setMovieFragmentInterval(MediaTime::make(1, 1));
    auto video = writer->makeVideoInput({33, 17, 1000000, 30});
    auto audio = writer->makeAudioInput({AudioStreamDescription::mpeg4AAC, 48000, 1, 96000});
    ASSERT_TRUE(writer->add(video));
    ASSERT_TRUE(writer->add(audio));
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(MediaTime::make(0, 30));
    PixelBuffer grey = PixelBuffer::make(33, 17);
    grey.data.fill('\x80');
    // A constant of half the full scale in 16-bit integers.
    AudioSampleBuffer sound;
    sound.format = int16Mono();
    sound.frameCount = 1600;
    QByteArray samples(1600 * 2, '\0');
    for (int i = 0; i < 1600; ++i) {
        const qint16 value = (i / 24) % 2 ? 16384 : -16384; // a 1 kHz square wave
        std::memcpy(samples.data() + i * 2, &value, 2);
    }
    sound.buffers = {samples};
    for (int i = 0; i < 30; ++i) {
        while (!video->isReadyForMoreMediaData() || !audio->isReadyForMoreMediaData()) {
            QThread::usleep(200);
        }
        ASSERT_TRUE(video->append(grey, MediaTime::make(i, 30)));
        sound.presentationTime = MediaTime::make(i * 1600, 48000);
        ASSERT_TRUE(audio->append(sound));
    }
    EXPECT_FALSE(video->append(grey, MediaTime::make(29, 30))); // times must increase
    writer->endSession(MediaTime::make(1, 1));
    writer->finishWriting();
    ASSERT_EQ(writer->status(), AssetWriter::Status::completed) << writer->errorDescription().toStdString();

    // The picture decodes at the next even size with its edge repeated.
    const QByteArray rgb = run({QStringLiteral("-i"), path, QStringLiteral("-frames:v"), QStringLiteral("1"),
                                QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                QStringLiteral("gray"), QStringLiteral("-")});
    ASSERT_EQ(rgb.size(), 34 * 18);
    const QByteArray pcm = run({QStringLiteral("-i"), path, QStringLiteral("-f"), QStringLiteral("f32le"),
                                QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-")});
    // A whole second, give or take the encoder's priming and last frame, which the raw decode keeps.
    ASSERT_GE(pcm.size(), 48000 * 4);
    ASSERT_LE(pcm.size(), (48000 + 2048) * 4);
    double sum = 0;
    for (qsizetype i = 4800; i < 43200; ++i) {
        float value;
        std::memcpy(&value, pcm.constData() + i * 4, 4);
        sum += static_cast<double>(value) * value;
    }
    EXPECT_NEAR(std::sqrt(sum / 38400), 0.5, 0.05);
}

} // namespace
} // namespace KestrunePlatform

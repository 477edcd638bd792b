/*
 * Runs the writer with its default encoder on files in a temporary folder and reads the results
 * back, partly from the summary finish() returns and partly from the file, through ffprobe, ffmpeg
 * or its raw bytes. A test creates a writer, appends pictures and sound, may end a sound source
 * early, and then finishes or cancels; after either, the writer takes nothing more. Appended times
 * are mostly on a clock that starts at 100 s, while the movie's own times count from its first
 * accepted picture. The encoder may drop pictures when busy, so several checks allow for fewer
 * than were sent.
 */
#include "kit/media/VideoFileWriter.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cmath>

namespace KestruneKit {
namespace {

using namespace MediaFixtures;
using Failure = VideoFileWriter::Failure;

// Not zero on purpose: a writer that did not subtract the first picture's time would give a movie
// ending near 104.5 s instead of 4.5 s.
constexpr qint64 origin = 100; // seconds on the stream's clock when filming starts

// With fps as the timescale every frame time is exact: at 30 fps frame 0 is 3000/30 = 100 s and
// frame 1 is 3001/30.
MediaTime frameTime(int frame, int fps)
{
    return MediaTime::make(origin * fps + frame, fps);
}

// ffprobe writes these times as JSON strings, hence the step through toString(). Start and
// duration are added because a track need not start at zero, and what the tests compare is where
// it ends.
double streamEnd(const QJsonObject& stream)
{
    return stream.value(QStringLiteral("start_time")).toString().toDouble()
        + stream.value(QStringLiteral("duration")).toString().toDouble();
}

// Feeds `seconds` of pictures at `fps` and, when asked, both sound sources in 1,024-frame buffers
// in time order, as a recording would.
void film(VideoFileWriter& writer, int fps, double seconds, bool withSound)
{
    // With withSound set, the writer must have been created with both sources, as every sound
    // buffer is expected to be accepted. The microphone gets one channel and the system two.
    const auto mono = floatFormat(1, false);
    const auto stereo = floatFormat(2, true);
    qint64 soundPosition = origin * 48000;
    // Rounded, not cut off, so that a product a hair below a whole number does not lose a frame;
    // 0.5 s at 30 fps gives 15.
    const int frames = static_cast<int>(std::lround(seconds * fps));
    for (int i = 0; i < frames; ++i) {
        writer.appendVideo(picture(writer.width(), writer.height(), i), frameTime(i, fps));
        // The sample at which picture i ends. For i = 0 at 30 fps it is 3001 * 48000 / 30 =
        // 4,801,600, so buffers starting at 4,800,000 and 4,801,024 are sent and the next waits
        // for picture 1. Sound may thus run past the picture by less than one buffer. Multiplying
        // before dividing keeps the position from drifting.
        const qint64 until = (origin * fps + i + 1) * 48000 / fps;
        while (withSound && soundPosition < until) {
            EXPECT_EQ(writer.appendAudio(sound(mono, soundPosition, 1024, 440), RecordingAudioSource::microphone),
                      VideoFileWriter::AudioAppendResult::accepted);
            EXPECT_EQ(writer.appendAudio(sound(stereo, soundPosition, 1024, 660), RecordingAudioSource::system),
                      VideoFileWriter::AudioAppendResult::accepted);
            soundPosition += 1024;
        }
    }
}

class VideoFileWriterTest : public testing::Test {
protected:
    QString path(const QString& name = QStringLiteral("movie.mov")) const { return m_folder.filePath(name); }
    // Each test gets its own fixture object and so its own folder, which is removed with its
    // contents at the end. That is why the tests can share the name movie.mov.
    QTemporaryDir m_folder;
};

TEST_F(VideoFileWriterTest, WritesAFragmentedMovieThatReadsBack)
{
    // The sources are given out of order and with one of them twice. The checks on summary.audio
    // show that the writer drops the duplicate and puts the microphone first whatever the order
    // here.
    auto made = VideoFileWriter::create(path(), 640, 360, 30, RecordingColorSpace::sRGB,
                                        {RecordingAudioSource::system, RecordingAudioSource::microphone,
                                         RecordingAudioSource::system});
    ASSERT_TRUE(made.has_value());
    VideoFileWriter& writer = **made;
    film(writer, 30, 4.0, true);
    // (3,000,000 + 135,000) / 30,000 = 104.5 s on the stream's clock. Filming covers only 4.0 s,
    // so both picture and sound have to be stretched by half a second.
    const MediaTime stop = MediaTime::make(origin * 30 * 1000 + 4500 * 30, 30 * 1000); // origin + 4.5 s
    const auto outcome = writer.finish(stop);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text.toStdString();
    ASSERT_FALSE(outcome->isEmpty());
    const auto& summary = *outcome->movie;
    // Pictures the encoder cannot take in time are dropped, as in a live recording.
    EXPECT_EQ(summary.appended + summary.dropped, 120);
    EXPECT_GT(summary.appended, 0);
    // Measured from the first picture, not from the clock's zero. The count of 120 above is 4 s at
    // 30 fps: a picture added to reach the later stop is not part of it.
    EXPECT_DOUBLE_EQ(summary.duration, 4.5);
    ASSERT_EQ(summary.audio.size(), 2);
    EXPECT_EQ(summary.audio[0].source, RecordingAudioSource::microphone);
    EXPECT_EQ(summary.audio[1].source, RecordingAudioSource::system);

    const QJsonObject info = probe(path());
    const QJsonArray streams = info.value(QStringLiteral("streams")).toArray();
    ASSERT_EQ(streams.size(), 3);
    const QJsonObject video = streams[0].toObject();
    EXPECT_EQ(video.value(QStringLiteral("codec_name")).toString(), QStringLiteral("h264"));
    EXPECT_EQ(video.value(QStringLiteral("profile")).toString(), QStringLiteral("High"));
    EXPECT_EQ(video.value(QStringLiteral("has_b_frames")).toInt(), 0);
    EXPECT_EQ(video.value(QStringLiteral("pix_fmt")).toString(), QStringLiteral("yuv420p"));
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 640);
    EXPECT_EQ(video.value(QStringLiteral("color_primaries")).toString(), QStringLiteral("bt709"));
    EXPECT_EQ(video.value(QStringLiteral("color_transfer")).toString(), QStringLiteral("iec61966-2-1"));
    EXPECT_EQ(video.value(QStringLiteral("color_space")).toString(), QStringLiteral("bt709"));
    EXPECT_NEAR(streamEnd(video), 4.5, 0.002);
    // Stream 1 is the microphone with one channel and stream 2 the system with two, so the index
    // doubles as the expected channel count.
    for (int i = 1; i <= 2; ++i) {
        const QJsonObject audio = streams[i].toObject();
        EXPECT_EQ(audio.value(QStringLiteral("codec_name")).toString(), QStringLiteral("aac"));
        EXPECT_EQ(audio.value(QStringLiteral("sample_rate")).toString(), QStringLiteral("48000"));
        EXPECT_EQ(audio.value(QStringLiteral("channels")).toInt(), i);
        EXPECT_NEAR(streamEnd(audio), 4.5, 0.002) << "stream " << i;
    }

    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The checks below search the raw bytes. The colour pattern holds zero bytes, so its length is
    // given as 14 (two four-letter codes and three two-byte numbers); without it the array would
    // end at the first zero and match far too much.
    const QByteArray bytes = file.readAll();
    // The container's own colour atom: primaries 1 (BT.709), transfer 13 (sRGB), matrix 1.
    EXPECT_TRUE(bytes.contains(QByteArray("colr" "nclc\x00\x01\x00\x0d\x00\x01", 14)));
    // x264's settings record: the average bit rate in kbit/s (raised to 1,000,000 bit/s) and no B-frames.
    EXPECT_TRUE(bytes.contains("bitrate=1000 "));
    // The space after the number matters in both settings: without it, bitrate=1000 would also
    // match bitrate=10000.
    EXPECT_TRUE(bytes.contains(" bframes=0 "));
    EXPECT_TRUE(bytes.contains("moof"));
    EXPECT_FALSE(QFileInfo(path()).permissions() & QFileDevice::WriteOther);
}

// Walks the top-level boxes of a movie file: the byte offsets at which each whole fragment (a moof followed by its mdat) ends.
QList<qint64> fragmentEnds(const QByteArray& bytes)
{
    // Only fragments that are complete in the given bytes are listed, in file order. An empty or
    // very short input gives an empty list.
    QList<qint64> ends;
    qint64 offset = 0;
    bool inFragment = false;
    // A box header takes eight bytes, four of size and four of type; with fewer left there is
    // nothing more to read.
    while (offset + 8 <= bytes.size()) {
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + offset);
        // The size is big-endian and counts the header too: bytes 00 00 02 10 mean 528. Each byte
        // is widened before the shift, so a high first byte cannot spill into the sign bit of an
        // int.
        const qint64 size = (qint64(p[0]) << 24) | (qint64(p[1]) << 16) | (qint64(p[2]) << 8) | qint64(p[3]);
        const QByteArray type = bytes.mid(offset + 4, 4);
        // A size below 8 cannot be stepped over: 0 would keep the loop in place for ever, and 0
        // and 1 have special meanings in the format that this walk does not follow. A box reaching
        // past the end is incomplete, so its fragment is not counted.
        if (size < 8 || offset + size > bytes.size()) {
            break;
        }
        // An mdat counts only after a moof, so media data outside a fragment adds no entry. The
        // flag is cleared after each match, which gives one end per moof.
        if (type == "moof") {
            inFragment = true;
        } else if (type == "mdat" && inFragment) {
            ends.append(offset + size);
            inFragment = false;
        }
        offset += size;
    }
    return ends;
}

TEST_F(VideoFileWriterTest, AMovieCutShortStillPlaysItsWholeSeconds)
{
    auto made = VideoFileWriter::create(path(), 640, 360, 30, RecordingColorSpace::sRGB,
                                        {RecordingAudioSource::microphone, RecordingAudioSource::system});
    ASSERT_TRUE(made.has_value());
    film(**made, 30, 5.0, true);
    ASSERT_TRUE((*made)->finish().has_value());

    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Cut the file in the middle of its third fragment, as a recording ended by a crash would be.
    const QList<qint64> ends = fragmentEnds(bytes);
    // Has to stop the test here, since ends[2] is read just below.
    ASSERT_GE(ends.size(), 3);
    const int fragments = 2;
    // Halfway between the ends of the second and third fragments: the first two are whole and the
    // third is broken off.
    const qint64 cut = (ends[1] + ends[2]) / 2;

    QFile truncated(path(QStringLiteral("cut.mov")));
    ASSERT_TRUE(truncated.open(QIODevice::WriteOnly));
    truncated.write(bytes.left(cut));
    // Closed before ffprobe runs, as written bytes may still sit in QFile's buffer until then.
    truncated.close();
    const QByteArray frames = run(QStringLiteral("ffprobe"),
                                  {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-select_streams"),
                                   QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("frame=pts_time"),
                                   QStringLiteral("-of"), QStringLiteral("csv=p=0"), truncated.fileName()});
    // One line per decoded picture. Without trimmed() the last newline would add an empty entry
    // and raise the count by one.
    const QList<QByteArray> times = frames.trimmed().split('\n');
    // Each fragment holds one second: every picture of the whole fragments still decodes.
    const QByteArray all = run(QStringLiteral("ffprobe"),
                               {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-select_streams"),
                                QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("frame=pts_time"),
                                QStringLiteral("-of"), QStringLiteral("csv=p=0"), path()});
    qsizetype inWholeFragments = 0;
    for (const QByteArray& time : all.trimmed().split('\n')) {
        // Counts the uncut movie's pictures before 2 s, the span of the two whole fragments.
        // Taking the number from the movie itself, not from 2 * 30, allows for pictures the
        // encoder dropped.
        inWholeFragments += time.toDouble() < fragments ? 1 : 0;
    }
    // Without this the next check would pass with nothing to compare. That one asks for at least
    // as many, not for equality, because pictures from the broken third fragment may decode too.
    EXPECT_GT(inWholeFragments, 0);
    EXPECT_GE(times.size(), inWholeFragments);
}

TEST_F(VideoFileWriterTest, PicturesAreConvertedWithTheBT709Matrix)
{
    auto made = VideoFileWriter::create(path(), 64, 64, 30, RecordingColorSpace::sRGB, {});
    ASSERT_TRUE(made.has_value());
    for (int i = 0; i < 3; ++i) {
        PixelBuffer red = PixelBuffer::make(64, 64);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                uchar* p = red.row(y) + x * 4;
                // The bytes of a pixel run blue, green, red, alpha, so this is opaque red.
                p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
            }
        }
        ASSERT_TRUE((*made)->appendVideo(red, frameTime(i, 30)));
    }
    ASSERT_TRUE((*made)->finish().has_value());
    // Decoded with the BT.709 matrix the red comes back red; a BT.601 encode would shift it.
    const QByteArray rgb = run(QStringLiteral("ffmpeg"),
                               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path(),
                                QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-vf"),
                                QStringLiteral("scale=in_color_matrix=bt709:in_range=tv,format=rgb24"),
                                QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-")});
    // One 64x64 picture of three bytes per pixel, 12,288 bytes. It must hold before the pointer
    // below reaches into the middle, and it fails when ffmpeg gave no picture.
    ASSERT_EQ(rgb.size(), 64 * 64 * 3);
    // Row 32, column 32: (32 * 64 + 32) * 3 = byte 6240. The order here is red, green, blue, the
    // reverse of the buffer that was filmed. The margin of 4 leaves room for lossy encoding and
    // rounding.
    const auto* centre = reinterpret_cast<const uchar*>(rgb.constData()) + (32 * 64 + 32) * 3;
    EXPECT_NEAR(centre[0], 255, 4);
    EXPECT_NEAR(centre[1], 0, 4);
    EXPECT_NEAR(centre[2], 0, 4);
}

// Sound alone does not make a movie. The buffer is accepted because a picture could still follow,
// but with none the finish succeeds with an empty outcome and no file. It also uses the writer up,
// so a second finish is an error, not another empty outcome.
TEST_F(VideoFileWriterTest, AFinishWithoutFramesLeavesNoFile)
{
    auto made = VideoFileWriter::create(path(), 320, 240, 60, RecordingColorSpace::sRGB, {RecordingAudioSource::microphone});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ((*made)->appendAudio(sound(floatFormat(1, false), 0, 1024), RecordingAudioSource::microphone),
              VideoFileWriter::AudioAppendResult::accepted);
    const auto outcome = (*made)->finish();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path()));
    const auto again = (*made)->finish();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, Failure::Kind::alreadyDone);
}

TEST_F(VideoFileWriterTest, CancellingRemovesTheMovie)
{
    auto made = VideoFileWriter::create(path(), 64, 64, 30, RecordingColorSpace::sRGB, {RecordingAudioSource::system});
    ASSERT_TRUE(made.has_value());
    // Fifteen pictures and no sound, enough for the file to exist before the cancel.
    film(**made, 30, 0.5, false);
    EXPECT_TRUE(QFileInfo::exists(path()));
    (*made)->cancel();
    EXPECT_FALSE(QFileInfo::exists(path()));
    // Cancelling ends the writer for good: later pictures are refused, and finish() reports
    // alreadyDone, the same as after an earlier finish.
    EXPECT_FALSE((*made)->appendVideo(picture(64, 64, 99), frameTime(99, 30)));
    const auto finished = (*made)->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().kind, Failure::Kind::alreadyDone);
}

TEST_F(VideoFileWriterTest, RefusesSizesAndRatesItCannotTake)
{
    struct Case {
        int width, height, fps;
        QString text;
    };
    // Each case breaks a single limit, just outside the accepted ranges of 1 to 16384 for width
    // and height and 1 to 240 for the rate. The text carries the offending numbers.
    const Case cases[] = {
        {16385, 1080, 60, QStringLiteral("16385x1080 is not a size this writer takes")},
        {0, 1080, 60, QStringLiteral("0x1080 is not a size this writer takes")},
        {1920, 0, 60, QStringLiteral("1920x0 is not a size this writer takes")},
        {1920, 16385, 60, QStringLiteral("1920x16385 is not a size this writer takes")},
        {1920, 1080, 241, QStringLiteral("241 frames per second is not a rate this writer takes")},
        {1920, 1080, 0, QStringLiteral("0 frames per second is not a rate this writer takes")},
    };
    for (const Case& c : cases) {
        const auto made = VideoFileWriter::create(path(), c.width, c.height, c.fps, RecordingColorSpace::sRGB, {});
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), (Failure{Failure::Kind::invalidGeometry, c.text}));
    }
    // The other side of those limits: the greatest width and rate and the smallest height are
    // still taken.
    EXPECT_TRUE(VideoFileWriter::create(path(), 16384, 1, 240, RecordingColorSpace::displayP3, {}).has_value());

    // The size and rate are valid here, so the folder is what gets refused. The failure's text is
    // the folder's path alone, without the file name.
    const QString missing = m_folder.filePath(QStringLiteral("nowhere"));
    const auto made = VideoFileWriter::create(missing + QStringLiteral("/movie.mov"), 640, 360, 30, RecordingColorSpace::sRGB, {});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), (Failure{Failure::Kind::folderMissing, missing}));
}

TEST_F(VideoFileWriterTest, BitRateIsATenthOfABitPerPixelAndFrame)
{
    // 1920 * 1080 * 60 = 124,416,000 pixels a second, a tenth of which is 12,441,600.
    EXPECT_EQ(VideoFileWriter::averageBitRate(1920, 1080, 60), 12441600);
    // A tenth would be 691,200, which is below the floor of 1,000,000 bit/s.
    EXPECT_EQ(VideoFileWriter::averageBitRate(640, 360, 30), 1000000);
    // The largest movie the writer takes needs more than 32 bits for its rate, so the sum has to
    // be done in 64 bits throughout. No upper limit cuts it.
    EXPECT_EQ(VideoFileWriter::averageBitRate(16384, 16384, 240), 6442450944);
}

TEST_F(VideoFileWriterTest, CountsDroppedAndSkippedPictures)
{
    auto made = VideoFileWriter::create(path(), 64, 48, 30, RecordingColorSpace::sRGB, {});
    ASSERT_TRUE(made.has_value());
    VideoFileWriter& writer = **made;
    // Refused before the movie has begun, so it does not set the start: the movie begins with
    // frame 1, and the duration below is two frames and not three.
    EXPECT_FALSE(writer.appendVideo(picture(32, 48, 0), frameTime(0, 30))); // another size
    EXPECT_TRUE(writer.appendVideo(picture(64, 48, 1), frameTime(1, 30)));
    EXPECT_FALSE(writer.appendVideo(picture(64, 48, 2), frameTime(1, 30))); // the same time: skipped
    EXPECT_FALSE(writer.appendVideo(picture(64, 48, 3), frameTime(0, 30))); // earlier: dropped
    EXPECT_FALSE(writer.appendVideo(picture(64, 48, 3), MediaTime::invalid()));
    EXPECT_TRUE(writer.appendVideo(picture(64, 48, 4), frameTime(2, 30)));
    EXPECT_EQ(writer.appendedCount(), 2);
    // The wrong size, the earlier time and the invalid time. The repeated time counts as skipped
    // instead, so the two counters never share a picture.
    EXPECT_EQ(writer.droppedCount(), 3);
    EXPECT_EQ(writer.skippedCount(), 1);
    const auto outcome = writer.finish();
    ASSERT_TRUE(outcome.has_value());
    // No sound: the movie ends one frame after its last frame.
    EXPECT_DOUBLE_EQ(outcome->movie->duration, 2.0 / 30);
    EXPECT_NEAR(streamEnd(probe(path()).value(QStringLiteral("streams")).toArray()[0].toObject()), 2.0 / 30, 0.001);
    writer.cancel(); // after a finish the movie stays
    EXPECT_TRUE(QFileInfo::exists(path()));
}

TEST_F(VideoFileWriterTest, HoldsThePictureAndFillsSilenceToALaterStop)
{
    auto made = VideoFileWriter::create(path(), 32, 32, 60, RecordingColorSpace::sRGB,
                                        {RecordingAudioSource::microphone, RecordingAudioSource::system});
    ASSERT_TRUE(made.has_value());
    VideoFileWriter& writer = **made;
    // The microphone ends before the first frame and leaves the movie; the computer's sound
    // never sends anything and becomes silence from the first frame to the stop.
    EXPECT_EQ(writer.endAudio(RecordingAudioSource::microphone), VideoFileWriter::AudioEnd::leftOut);
    // This picture must be taken, since it starts the movie. The later ones are not checked, as
    // the encoder may drop some. The clock starts at 0 here, so the last picture is at 600/60 = 10
    // s and the stop lies two seconds after it.
    ASSERT_TRUE(writer.appendVideo(picture(32, 32, 0), MediaTime::make(0, 60)));
    for (int i = 1; i <= 600; ++i) {
        writer.appendVideo(picture(32, 32, i), MediaTime::make(i, 60));
    }
    // The same call gave leftOut for the microphone before the first picture. Once the movie has
    // begun, the track exists and has to be filled to the stop.
    EXPECT_EQ(writer.endAudio(RecordingAudioSource::system), VideoFileWriter::AudioEnd::silenceToTheStop);
    const auto outcome = writer.finish(MediaTime::make(12, 1));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text.toStdString();
    const auto& summary = *outcome->movie;
    EXPECT_DOUBLE_EQ(summary.duration, 12.0);
    ASSERT_EQ(summary.audio.size(), 1);
    // The whole 12 s at 48,000 samples a second. The track has two channels although no buffer
    // ever arrived to show a format.
    EXPECT_EQ(summary.audio[0].silenceSamples, 576000);
    EXPECT_TRUE(summary.audio[0].endedEarly);
    const QJsonArray streams = probe(path()).value(QStringLiteral("streams")).toArray();
    ASSERT_EQ(streams.size(), 2);
    EXPECT_NEAR(streamEnd(streams[0].toObject()), 12.0, 0.002);
    EXPECT_NEAR(streamEnd(streams[1].toObject()), 12.0, 0.002);
    EXPECT_EQ(streams[1].toObject().value(QStringLiteral("channels")).toInt(), 2);
}

// The picture held to the stop keeps at least a frame's distance from the last one filmed, for
// stops anywhere between two frames; the last picture then lasts to the stop.
TEST_F(VideoFileWriterTest, ThePictureHeldToTheStopIsNeverWithinAFrameOfTheLastOne)
{
    // A picture placed one frame before the stop would follow the last one by only 0.002 s in the
    // first case and by 1/60 - 0.002 s in the second, so none is added. At 2/60 the distance is
    // exactly one frame and at 0.5 more than that, which gives the 61st picture.
    struct Case {
        double stopAfterLast; // seconds from the last filmed picture to the stop
        int pictures;         // in the movie
    };
    // The last picture is the 60th, at 59/60 s.
    for (const Case c : {Case{1.0 / 60 + 0.002, 60}, Case{2.0 / 60 - 0.002, 60}, Case{2.0 / 60, 61}, Case{0.5, 61}}) {
        const QString movie = path(QStringLiteral("held %1.mov").arg(c.stopAfterLast));
        auto made = VideoFileWriter::create(movie, 32, 32, 60, RecordingColorSpace::sRGB, {RecordingAudioSource::system});
        ASSERT_TRUE(made.has_value());
        VideoFileWriter& writer = **made;
        film(writer, 60, 1.0, false);
        EXPECT_EQ(writer.endAudio(RecordingAudioSource::system), VideoFileWriter::AudioEnd::silenceToTheStop);
        const double stop = 59.0 / 60 + c.stopAfterLast;
        // At 90,000 ticks a second one frame is 1,500 ticks, so the boundary case of 2/60 lands
        // exactly on 91,500. Rounding removes the error of the floating-point sum, which could
        // otherwise tip that case to the wrong side.
        const auto outcome = writer.finish(MediaTime::make(origin * 90000 + std::llround(stop * 90000), 90000));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text.toStdString();

        const QJsonObject probed = probe(movie, {QStringLiteral("-select_streams"), QStringLiteral("v"), QStringLiteral("-show_packets")});
        const QJsonArray packets = probed.value(QStringLiteral("packets")).toArray();
        EXPECT_EQ(packets.size(), c.pictures) << "stop " << stop;
        // Lets the first picture, at time 0, pass the distance check.
        double last = -1;
        for (const auto& packet : packets) {
            const double time = packet.toObject().value(QStringLiteral("pts_time")).toString().toDouble();
            // The small allowance covers the rounding of times that ffprobe prints as decimals.
            EXPECT_GE(time - last, 1.0 / 60 - 1e-4) << "stop " << stop << ", picture at " << time;
            last = time;
        }
        const QJsonArray streams = probed.value(QStringLiteral("streams")).toArray();
        // The movie has a sound track too, but the probe was limited to video.
        ASSERT_EQ(streams.size(), 1);
        EXPECT_NEAR(streamEnd(streams[0].toObject()), stop, 0.002) << "the last picture lasts to the stop";
    }
}

TEST_F(VideoFileWriterTest, EveryTrackSpansThePictureWhenItsSoundStartsLateOrEarly)
{
    auto made = VideoFileWriter::create(path(), 32, 32, 60, RecordingColorSpace::sRGB,
                                        {RecordingAudioSource::microphone, RecordingAudioSource::system});
    ASSERT_TRUE(made.has_value());
    VideoFileWriter& writer = **made;
    // The computer's sound from a second before the first frame; the microphone's only from half
    // a second after it.
    const auto mono = floatFormat(1, false);
    const auto stereo = floatFormat(2, true);
    for (qint64 position = (origin - 1) * 48000; position < origin * 48000; position += 1024) {
        writer.appendAudio(sound(stereo, position, 1024, 660), RecordingAudioSource::system);
    }
    qint64 systemPosition = origin * 48000 - 1024;
    // 24,000 samples are half a second, the gap the writer has to fill with silence in front of
    // the microphone's sound.
    qint64 microphonePosition = origin * 48000 + 24000;
    // A busy encoder may drop a picture, which changes nothing here.
    for (int i = 0; i < 180; ++i) {
        writer.appendVideo(picture(32, 32, i), frameTime(i, 60));
        // Each picture lets through 800 samples of sound. The microphone therefore stays silent
        // through picture 29, whose end is exactly its first position, and sends its first buffer
        // after picture 30.
        const qint64 until = (origin * 60 + i + 1) * 48000 / 60;
        for (; systemPosition < until; systemPosition += 1024) {
            writer.appendAudio(sound(stereo, systemPosition, 1024, 660), RecordingAudioSource::system);
        }
        for (; microphonePosition < until; microphonePosition += 1024) {
            writer.appendAudio(sound(mono, microphonePosition, 1024, 440), RecordingAudioSource::microphone);
        }
    }
    // Frame 180 is 3 s after the first picture, right where the last filmed picture (179) ends.
    const auto outcome = writer.finish(frameTime(180, 60));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text.toStdString();
    const QJsonArray streams = probe(path()).value(QStringLiteral("streams")).toArray();
    ASSERT_EQ(streams.size(), 3);
    // Within 50 ms of the picture's start and end (the AAC encoder's priming, 1,024 samples, shows
    // as a start a little before zero).
    for (int i = 0; i < 3; ++i) {
        const QJsonObject stream = streams[i].toObject();
        EXPECT_NEAR(stream.value(QStringLiteral("start_time")).toString().toDouble(), 0.0, 0.05) << "stream " << i;
        EXPECT_NEAR(streamEnd(stream), 3.0, 0.05) << "stream " << i;
    }
    EXPECT_EQ(outcome->movie->audio[0].source, RecordingAudioSource::microphone);
    // Just the gap at the start: the microphone's buffers reach the stop, so no silence is added
    // at the end.
    EXPECT_EQ(outcome->movie->audio[0].silenceSamples, 24000);
}

} // namespace
} // namespace KestruneKit

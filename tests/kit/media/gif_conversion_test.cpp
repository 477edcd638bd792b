/*
 * Converts real movies to GIFs and reads the results back with Qt, gifsicle and giftext. The
 * movies come either from the kit's own writer, where the exact pictures are known, or from
 * ffmpeg, for stills, sound alone and untagged colour. The first tests cover the frame source and
 * the target size by themselves; the later ones run the whole conversion and compare its summary,
 * progress and file with the movie's length. Errors are told apart by kind, and a failed run must
 * leave the disk as it was.
 */
#include "kit/media/GIFConversion.h"
#include "kit/media/MovieFrameSource.h"
#include "kit/media/VideoFileWriter.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>

namespace KestruneKit {
namespace {

using namespace MediaFixtures;
using Kind = GIFConversionError::Kind;

class GIFConversionTest : public testing::Test {
protected:
    QString path(const QString& name) const { return m_folder.filePath(name); }

    // A movie of our own writer: a bar moving over a coloured ground, 30 pictures a second.
    QString movie(int width, int height, int frames, const QString& name = QStringLiteral("movie.mov"))
    {
        auto writer = VideoFileWriter::create(path(name), width, height, 30, RecordingColorSpace::sRGB, {});
        // EXPECT is used because ASSERT needs a function that returns void, and this one returns
        // the path.
        EXPECT_TRUE(writer.has_value());
        for (int i = 0; i < frames; ++i) {
            (*writer)->appendVideo(picture(width, height, i), MediaTime::make(i, 30));
        }
        EXPECT_TRUE((*writer)->finish().has_value());
        return path(name);
    }

    // A movie made by ffmpeg from one of its test sources.
    QString ffmpegMovie(const QString& name, const QStringList& arguments)
    {
        // Only errors are printed, which keeps the failure message below readable, and -y stops
        // ffmpeg from asking before it overwrites.
        QStringList all{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")};
        all += arguments;
        // ffmpeg takes the output path after the options that apply to it, so it goes last.
        all << path(name);
        QProcess process;
        process.start(QStringLiteral("ffmpeg"), all);
        process.waitForFinished(60000);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return path(name);
    }

    QTemporaryDir m_folder;
};

TEST_F(GIFConversionTest, FrameSourceReadsTimesAndScaledPictures)
{
    // The file doesn't exist either, so the error text shows that the target size is checked
    // before anything is opened.
    EXPECT_EQ(MovieFrameSource::open(path(QStringLiteral("none.mov")), 0, 10).error(),
              (MovieFrameSource::Failure{MovieFrameSource::Failure::Kind::unreadable, QStringLiteral("a target of 0x10")}));
    const QString sound = ffmpegMovie(QStringLiteral("sound.mov"), {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                                    QStringLiteral("sine=duration=0.5")});
    EXPECT_EQ(MovieFrameSource::open(sound, 10, 10).error().kind, MovieFrameSource::Failure::Kind::noVideoTrack);

    auto source = MovieFrameSource::open(movie(64, 48, 12), 32, 24);
    ASSERT_TRUE(source.has_value()) << source.error().text.toStdString();
    ASSERT_EQ((*source)->sampleTimes().size(), 12u);
    EXPECT_NEAR((*source)->sampleTimes()[11], 11.0 / 30, 1e-4);
    // The last picture starts at 11/30 s and is held for one more interval, so the duration is
    // 12/30 s.
    EXPECT_NEAR((*source)->duration(), 12.0 / 30, 1e-4);
    EXPECT_FALSE((*source)->assumedColorSpace()); // tagged sRGB: taken as it is
    // Skipping returns the time of the picture passed over and moves the same position that
    // nextFrame reads from, so the next call yields the second picture, at 1/30 s.
    ASSERT_EQ((*source)->skipFrame().value(), (*source)->sampleTimes()[0]);
    const auto frame = (*source)->nextFrame();
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    EXPECT_NEAR((*frame)->time, 1.0 / 30, 1e-4);
    // The ground (red 200, green 90, blue 40) survives encoding and scaling.
    const uchar* corner = (*frame)->bgra + 20 * (*frame)->stride + 28 * 4;
    // The pointer is at row 20, column 28 of the 32x24 picture, near the bottom right. Rows are
    // stride bytes apart, which may be more than 32 * 4. Bytes run blue, green, red, so red is at
    // 2.
    EXPECT_NEAR(corner[2], 200, 6);
    EXPECT_NEAR(corner[1], 90, 6);
    EXPECT_NEAR(corner[0], 40, 6);
    // Pictures 0 and 1 are used up, so ten are left. After them comes an empty optional, which
    // marks the end, while a failure would make value() throw.
    for (int i = 2; i < 12; ++i) {
        ASSERT_TRUE((*source)->skipFrame().value().has_value());
    }
    EXPECT_FALSE((*source)->nextFrame().value().has_value());

    const QString untagged = ffmpegMovie(QStringLiteral("untagged.mov"), {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                                          QStringLiteral("testsrc=size=32x24:rate=10:duration=0.3"),
                                                                          QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")});
    EXPECT_TRUE(MovieFrameSource::open(untagged, 32, 24).value()->assumedColorSpace());

    // Known primaries and transfer names map to a definite colour space, so nothing has to be
    // assumed.
    const auto p3 = MovieFrameSource::sourceColorSpace(QStringLiteral("P3_D65"), QStringLiteral("IEC_sRGB"));
    EXPECT_EQ(p3.space, QColorSpace(QColorSpace::DisplayP3));
    EXPECT_FALSE(p3.assumed);
}

TEST_F(GIFConversionTest, TargetSizes)
{
    struct Case {
        int width, height;
        double scale;
        std::pair<int, int> expected;
    };
    // Size is divided by the scale, then limited to a width of 1280 in proportion: 3024x1964 at 2
    // is 1512x982, and 982 * 1280 / 1512 gives 831. A side never falls below 1, as 3000x3 and 0x0
    // show, and a scale that isn't a number leaves the size alone.
    const Case cases[] = {
        {3840, 2160, 2, {1280, 720}}, {2560, 1600, 2, {1280, 800}}, {3024, 1964, 2, {1280, 831}},
        {1512, 982, 0.5, {1280, 831}}, {3000, 3, 1, {1280, 1}},     {0, 0, 1, {1, 1}},
        {640, 360, std::nan(""), {640, 360}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GIFTargetSize::size(c.width, c.height, c.scale), c.expected) << c.width << "x" << c.height;
    }
}

TEST_F(GIFConversionTest, ConvertsAMovieIntoALoopingGIF)
{
    const QString input = movie(96, 64, 60); // 2 s
    const QString output = path(QStringLiteral("movie.gif"));
    QList<double> reported;
    const auto summary = GIFConversion(input, output, 10, 1).run([&](double p) { reported.append(p); });
    ASSERT_TRUE(summary.has_value()) << summary.error().text.toStdString();
    EXPECT_EQ(summary->width, 96);
    EXPECT_EQ(summary->height, 64);
    // Delays add up to the movie's length (pictures the writer had to drop shorten it).
    const double duration = MovieFrameSource::open(input, 96, 64).value()->duration();
    EXPECT_EQ(summary->durationCentiseconds, std::lround(duration * 100));
    EXPECT_EQ(summary->bytes, QFileInfo(output).size());
    EXPECT_GE(summary->frames, 2);

    ASSERT_FALSE(reported.isEmpty());
    EXPECT_EQ(reported.first(), 0.0);
    EXPECT_EQ(reported.last(), 1.0);
    // Progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));

    const QString info = QString::fromUtf8(run(QStringLiteral("gifsicle"), {QStringLiteral("--info"), output}));
    EXPECT_TRUE(info.contains(QStringLiteral("loop forever"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("%1 images").arg(summary->frames))) << info.toStdString();
    // The first image covers the canvas and is opaque; later ones carry a transparent index.
    const QString text = QString::fromUtf8(run(QStringLiteral("giftext"), {output}));
    // The label takes 16 characters, so a window of 24 reaches just past the answer for the first
    // image. The search for a "yes" further down gives -1 if there is none, and that fails the
    // comparison too.
    const qsizetype first = text.indexOf(QStringLiteral("Transparency on:"));
    EXPECT_TRUE(text.mid(first, 24).contains(QStringLiteral("no")));
    EXPECT_TRUE(text.contains(QStringLiteral("Left = 0, Top = 0, Width = 96, Height = 64")));
    EXPECT_TRUE(text.indexOf(QStringLiteral("Transparency on: yes")) > first);

    QImageReader reader(output);
    int delays = 0;
    QImage last;
    // The delay is asked for after each read, when it belongs to the image just decoded. The loop
    // also leaves the final composed picture in last for the colour check.
    while (reader.canRead()) {
        last = reader.read();
        delays += reader.nextImageDelay();
    }
    EXPECT_EQ(delays, summary->durationCentiseconds * 10); // milliseconds
    // The last image shows the movie's last picture: its ground colour in the corner.
    const QRgb ground = last.pixel(90, 60);
    // The tolerance is twice that of the frame source test, as the colour has also been reduced to
    // a GIF palette.
    EXPECT_NEAR(qRed(ground), 200, 12);
    EXPECT_NEAR(qGreen(ground), 90, 12);
}

TEST_F(GIFConversionTest, AStillMovieIsOneLongImage)
{
    const QString still = ffmpegMovie(QStringLiteral("still.mov"), {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                                    QStringLiteral("color=c=0x3366cc:size=48x32:rate=5:duration=20"),
                                                                    QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")});
    const auto summary = GIFConversion(still, path(QStringLiteral("still.gif")), 15, 1).run({});
    ASSERT_TRUE(summary.has_value()) << summary.error().text.toStdString();
    // The 100 pictures are identical, so they merge into one image held for 20 s. At 2000
    // centiseconds the delay still fits a single image.
    EXPECT_EQ(summary->frames, 1);
    EXPECT_EQ(summary->durationCentiseconds, 2000);
}

TEST_F(GIFConversionTest, HoldsPastWhatOneImageCarriesWithTransparentImages)
{
    const QString still = ffmpegMovie(QStringLiteral("long.mov"), {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                                   QStringLiteral("color=c=0x884422:size=16x16:rate=1:duration=800"),
                                                                   QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")});
    const QString output = path(QStringLiteral("long.gif"));
    const auto summary = GIFConversion(still, output, 10, 1).run({});
    ASSERT_TRUE(summary.has_value()) << summary.error().text.toStdString();
    // A delay field has 16 bits, so 80000 centiseconds need two images: 65535 + 14465. The second
    // changes nothing visible and therefore covers a single pixel.
    EXPECT_EQ(summary->frames, 2);
    EXPECT_EQ(summary->durationCentiseconds, 80000);
    const QString text = QString::fromUtf8(run(QStringLiteral("giftext"), {output}));
    EXPECT_TRUE(text.contains(QStringLiteral("DelayTime: 65535"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("DelayTime: 14465")));
    EXPECT_TRUE(text.contains(QStringLiteral("Left = 0, Top = 0, Width = 1, Height = 1")));
}

TEST_F(GIFConversionTest, RefusesRatesCancelsAndNeverReplaces)
{
    const QString input = movie(48, 32, 30);
    for (int rate : {0, 60}) {
        // A rate out of range is refused before any progress is reported, not even the initial 0.
        bool called = false;
        const auto refused = GIFConversion(input, path(QStringLiteral("r.gif")), rate, 1).run([&](double) { called = true; });
        EXPECT_EQ(refused.error().kind, Kind::rateRefused);
        EXPECT_FALSE(called);
    }

    std::stop_source stop;
    const QString output = path(QStringLiteral("cancelled.gif"));
    const auto cancelled = GIFConversion(input, output, 10, 1).run(
        [&](double p) {
            // Stopping past the halfway mark means the cancel arrives with work already done, so
            // the check below also covers the removal of a partial output.
            if (p > 0.5) {
                stop.request_stop();
            }
        },
        stop.get_token());
    EXPECT_EQ(cancelled.error().kind, Kind::cancelled);
    EXPECT_FALSE(QFileInfo::exists(output));

    const QString taken = path(QStringLiteral("taken.gif"));
    QFile file(taken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("mine");
    file.close();
    const auto refused = GIFConversion(input, taken, 10, 1).run({});
    EXPECT_EQ(refused.error().kind, Kind::writer);
    // The 4 bytes of "mine" are still there, so the existing file was neither emptied nor removed.
    EXPECT_EQ(QFileInfo(taken).size(), 4);

    EXPECT_EQ(GIFConversion(path(QStringLiteral("missing.mov")), path(QStringLiteral("m.gif")), 10, 1).run({}).error().kind, Kind::reader);
}

TEST_F(GIFConversionTest, WritesTimesAsTheyReadBack)
{
    // Whole numbers keep a decimal, and 1/30 gets the shortest digits that read back as the same
    // double, not a rounded form.
    EXPECT_EQ(GIFConversion::secondsText(2.0), QStringLiteral("2.0"));
    EXPECT_EQ(GIFConversion::secondsText(0.5), QStringLiteral("0.5"));
    EXPECT_EQ(GIFConversion::secondsText(1.0 / 30), QStringLiteral("0.03333333333333333"));
}

} // namespace
} // namespace KestruneKit

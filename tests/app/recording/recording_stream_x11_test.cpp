// The screen stream on a real X display: pictures read back from the stream, and movies written
// through the sink and the kit's movie writer and read back by ffprobe and ffmpeg.
#include "ClickPlayer.h"
#include "PrivateSoundServer.h"
#include "app/capture/CapturableDisplay.h"
#include "app/recording/RecordingPlan.h"
#include "app/recording/RecordingSink.h"
#include "app/recording/X11RecordingStream.h"
#include "platform/log/SystemLog.h"
#include "platform/media/MonotonicClock.h"
#include "platform/x11/X11ScreenServer.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QVector>
#include <QWidget>

#include <cmath>
#include <cstring>
#include <future>
#include <mutex>

using Kestrune::CapturableDisplay;
using Kestrune::RecordingPlan;
using Kestrune::RecordingSink;
using Kestrune::RecordingStreamError;
using Kestrune::X11RecordingStream;
using KestrunePlatform::MediaTime;
namespace MonotonicClock = KestrunePlatform::MonotonicClock;
using KestrunePlatform::ScreenStreamFrame;
using KestruneKit::RecordingAudioSource;
using KestruneKit::VideoFileWriter;
using KestruneTest::TestWindow;

namespace {

// The result is in the server's own display order, with the scale fixed at 1.0. When the server
// gives no content the list stays empty, and SetUp fails the test there rather than letting a plan
// be made against no displays.
QList<CapturableDisplay> displays()
{
    QList<CapturableDisplay> list;
    const auto content = KestrunePlatform::X11ScreenServer::shared()->content();
    if (!content) {
        return list;
    }
    for (const auto& display : content->displays) {
        // The size is read before the append, so each index equals the entry's place in the list:
        // the first display gets 0, the second 1. The right-monitor test relies on this numbering
        // when it expects displayIndex 1.
        list.append(CapturableDisplay{list.size(), display, QRectF(display.frame), 1.0, display.uuid});
    }
    return list;
}

// Carries the list's own indices over, so a plan made from these entries names a display by the
// same index as the list later passed to X11RecordingStream::make. Pass both from the same list.
QList<RecordingPlan::DisplayEntry> entries(const QList<CapturableDisplay>& list)
{
    QList<RecordingPlan::DisplayEntry> out;
    for (const auto& d : list) {
        out.append({d.index, d.frame, d.scale});
    }
    return out;
}

// Keeps every picture the stream hands out (and passes them on to a sink when one is given).
class Collector final : public Kestrune::RecordingStreamOutput {
public:
    // Without a sink the collector just counts pictures, and keeps them if asked. With one it
    // stands between stream and writer, so a test can learn the first picture's time while the
    // movie is written.
    explicit Collector(std::shared_ptr<RecordingSink> sink = {})
        : m_sink(std::move(sink))
    {
    }
    // The inner scope ends the lock before the sink is called, so a slow append there does not
    // hold up a test that polls count() or first().
    void didOutputScreen(const ScreenStreamFrame& frame) override
    {
        {
            const std::lock_guard lock(m_mutex);
            // A picture with a non-zero status does not set the start time. Tests add this time to
            // a movie time to get back to the monotonic clock, so it has to be the first complete
            // picture.
            if (!m_first && frame.status == 0) {
                m_first = frame.time;
            }
            if (m_keep) {
                // The stream lends its picture buffers: a receiver that keeps pictures copies them.
                m_frames.append(frame);
                // The detach is made on the list's own element, after the append, because it is
                // that copy which must stop sharing bytes with the lent buffer.
                m_frames.last().picture.data.detach();
            }
            // Counts pictures of any status, kept or not, so a count above zero does not mean that
            // first() has a value yet.
            ++m_count;
        }
        if (m_sink) {
            m_sink->appendScreen(frame);
        }
    }
    void didOutputAudio(const KestrunePlatform::AudioSampleBuffer& buffer) override
    {
        if (m_sink) {
            m_sink->appendAudio(buffer);
        }
    }
    // Call this before the stream starts, as filmBriefly does: the flag is set here without the
    // mutex, and pictures delivered earlier are not kept afterwards.
    void keepFrames(bool keep) { m_keep = keep; }
    // Hands back a copy taken under the lock, so the caller can walk it while more pictures
    // arrive.
    QList<ScreenStreamFrame> frames() const
    {
        const std::lock_guard lock(m_mutex);
        return m_frames;
    }
    // Empty until a picture of status 0 has come, so callers check it before use.
    std::optional<MediaTime> first() const
    {
        const std::lock_guard lock(m_mutex);
        return m_first;
    }
    qint64 count() const
    {
        const std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::shared_ptr<RecordingSink> m_sink;
    // Mutable so that the const readers can lock it. It guards the kept frames, the first time and
    // the count.
    mutable std::mutex m_mutex;
    QList<ScreenStreamFrame> m_frames;
    std::optional<MediaTime> m_first;
    qint64 m_count = 0;
    bool m_keep = false;
};

// Gives the colour in the same 0xRRGGBB form that TestWindow takes, so the two compare directly.
// The mask drops the top byte, so its value in the picture does not matter, and memcpy reads the
// word without needing an aligned address. Coordinates are not checked against the picture's size.
std::uint32_t pixel(const ScreenStreamFrame& frame, int x, int y)
{
    std::uint32_t v = 0;
    std::memcpy(&v, frame.picture.row(y) + x * 4, 4);
    return v & 0xffffffu; // BGRA bytes read as a little-endian word: 0xAARRGGBB
}

// A window of this process, which the stream must keep out of area pictures.
std::unique_ptr<QWidget> ownCover(const QRect& geometry)
{
    // Bypassing the window manager keeps the window at exactly the geometry asked for, which the
    // fixed sample points depend on. The caller must hold the returned pointer for as long as the
    // window should stay up.
    auto cover = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                                        | Qt::X11BypassWindowManagerHint);
    cover->setAutoFillBackground(true);
    QPalette palette = cover->palette();
    // Magenta is not among the colours the test window shows. Its distance from red, blue and
    // white is 255 each, and more from the others, far beyond the tolerance of 60, so a leak of
    // this window into the movie cannot pass for an expected colour.
    palette.setColor(QPalette::Window, QColor(0xff, 0x00, 0xff));
    cover->setPalette(palette);
    cover->setGeometry(geometry);
    cover->show();
    cover->raise();
    return cover;
}

// Waits while still serving this process's event loop, which a plain sleep would leave standing:
// our own Qt windows need it to be painted, and calls queued for the main thread need it to
// arrive. It can overrun by a few milliseconds, and zero returns at once.
void pump(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
}

QJsonObject probe(const QString& file)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-print_format"),
                                              QStringLiteral("json"), QStringLiteral("-show_streams"),
                                              QStringLiteral("-show_format"), file});
    ffprobe.waitForFinished(30000);
    // If ffprobe fails to start or prints no JSON, this gives an empty object. Lookups in it yield
    // empty strings and zeros, so the caller's expectations fail instead of the test crashing.
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

// Takes the first stream of the type, and an empty object when the movie has none.
QJsonObject streamOfType(const QJsonObject& probed, const QString& type)
{
    for (const auto& stream : probed.value(QStringLiteral("streams")).toArray()) {
        if (stream.toObject().value(QStringLiteral("codec_type")).toString() == type) {
            return stream.toObject();
        }
    }
    return {};
}

// Decodes every frame of the movie's video as RGB bytes, with its presentation time.
struct DecodedFrame {
    // Seconds on the movie's own timeline as ffprobe prints them, or -1 when there were fewer
    // times than pictures.
    double time = 0;
    // Width times height times 3 bytes, rows without padding. The size is not stored, so rgbAt has
    // to be told the width again.
    QByteArray rgb;
};
// Two separate runs supply the result: ffprobe lists the times, ffmpeg the pixels, and they are
// paired purely by order. The width and height must be the movie's own, since they alone decide
// where one picture ends in the raw bytes.
QList<DecodedFrame> decodeFrames(const QString& file, int width, int height)
{
    QProcess times;
    times.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                 QStringLiteral("-show_entries"), QStringLiteral("frame=pts_time"), QStringLiteral("-of"),
                 QStringLiteral("csv=p=0"), file});
    times.waitForFinished(60000);
    const QList<QByteArray> lines = times.readAllStandardOutput().split('\n');
    QProcess ffmpeg;
    // With passthrough ffmpeg neither repeats nor drops frames to even out the rate. Otherwise the
    // picture count could differ from ffprobe's list, and later pictures would be given the wrong
    // times.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
                                            QStringLiteral("-fps_mode"), QStringLiteral("passthrough"), QStringLiteral("-f"),
                                            QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                                            QStringLiteral("-")});
    ffmpeg.waitForFinished(60000);
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    // At 320 by 240 this is 230400 bytes. Widening before the multiplication keeps large sizes
    // from overflowing an int.
    const qsizetype frameBytes = qsizetype(width) * height * 3;
    QList<DecodedFrame> frames;
    qsizetype line = 0;
    // The bound admits whole pictures alone, so a cut-off last one is left out and empty output
    // gives an empty list.
    for (qsizetype offset = 0; offset + frameBytes <= raw.size(); offset += frameBytes) {
        // Splitting at line ends leaves an empty piece after the last one. Blank pieces are passed
        // over so they do not use up a picture's turn.
        while (line < lines.size() && lines[line].trimmed().isEmpty()) {
            ++line;
        }
        const double time = line < lines.size() ? lines[line++].trimmed().toDouble() : -1;
        frames.append({time, raw.mid(offset, frameBytes)});
    }
    return frames;
}

// Yields 0xRRGGBB, the form used for the window colours. In a picture 320 wide, the point (40, 40)
// starts at byte (40 * 320 + 40) * 3 = 38520.
std::uint32_t rgbAt(const DecodedFrame& frame, int width, int x, int y)
{
    const auto* p = reinterpret_cast<const uchar*>(frame.rgb.constData()) + (qsizetype(y) * width + x) * 3;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

// Adds up the differences of the three colour channels, from 0 for equal colours to 765 for black
// against white. Decoded H.264 colours are not exact, so tests allow a small distance: 0xfa0503 is
// 5 + 5 + 3 = 13 from red, while yellow is 255 from it.
int distance(std::uint32_t a, std::uint32_t b)
{
    int sum = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        sum += std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff));
    }
    return sum;
}

class RecordingStreamX11 : public testing::Test {
protected:
    void SetUp() override
    {
        // Read afresh for each test. The list must not be empty, because later code takes its
        // first entry without looking.
        m_displays = displays();
        ASSERT_FALSE(m_displays.isEmpty());
        ASSERT_TRUE(m_folder.isValid());
        // The pointer away from everything filmed unless a test parks it.
        KestruneTest::xdotool({QStringLiteral("mousemove"), QStringLiteral("1900"), QStringLiteral("1070")});
    }

    // Films the plan for a moment; the last picture, when more than ten came and it is complete.
    std::optional<ScreenStreamFrame> filmBriefly(const RecordingPlan& plan)
    {
        // The false leaves sound out, so pictures can be filmed without a sound server.
        auto stream = X11RecordingStream::make(plan, m_displays, 60, false);
        if (!stream) {
            ADD_FAILURE() << stream.error().description.toStdString();
            return std::nullopt;
        }
        auto collector = std::make_shared<Collector>();
        // Has to come before start, or the early pictures would be counted but not kept.
        collector->keepFrames(true);
        if (!(*stream)->start(collector)) {
            return std::nullopt;
        }
        // The wait's result is not looked at here, since the check on the kept frames below covers
        // a timeout as well.
        KestruneTest::waitUntil([&] { return collector->count() > 10; }, 10000);
        (*stream)->stop();
        // Taken after the stop, so the last entry is the last picture of a finished stream.
        const auto frames = collector->frames();
        // The size is tested first, so last() is never asked of an empty list. Either failure
        // reports how many pictures came, which tells a stalled stream from one that ended on an
        // incomplete picture.
        if (frames.size() <= 10 || frames.last().status != 0) {
            ADD_FAILURE() << frames.size() << " pictures";
            return std::nullopt;
        }
        return frames.last();
    }

    QList<CapturableDisplay> m_displays;
    // Removes the folder and the movies in it when the fixture is destroyed, so a test must read
    // its movie back before it ends.
    QTemporaryDir m_folder;
};

TEST_F(RecordingStreamX11, FilmsAWindowChangingColourIntoAMovieWithThePointerAndWithoutOurOwnWindow)
{
    const QRect area(200, 200, 320, 240);
    TestWindow window({.geometry = area, .rgb = 0xff0000});
    ASSERT_NE(window.id(), 0u);
    // In the picture this window spans x 200 to 299 and y 20 to 99. The point (250, 60) sampled
    // later is its middle, and (40, 40) lies well outside it.
    const auto cover = ownCover(QRect(area.x() + 200, area.y() + 20, 100, 80));
    pump(300);
    // XTest parks the pointer inside the area; its hot spot at (60, 150) in the picture.
    ASSERT_TRUE(KestruneTest::xdotool({QStringLiteral("mousemove"), QString::number(area.x() + 60),
                                       QString::number(area.y() + 150)}));

    // The capture must exist before make is called, because that is when the line about excluded
    // windows is logged.
    KestrunePlatform::SystemLog::Capture log;
    const auto plan = RecordingPlan::forRegion(QRectF(area), entries(m_displays));
    ASSERT_TRUE(plan);
    auto stream = X11RecordingStream::make(*plan, m_displays, 60, false);
    ASSERT_TRUE(stream) << stream.error().description.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: filter excludes 1 own app(s), 1 own window(s)")))
        << log.lines().join(u'\n').toStdString();

    const QString path = m_folder.filePath(QStringLiteral("colours.mov"));
    auto writer = VideoFileWriter::create(path, plan->pixelWidth, plan->pixelHeight, 60, KestruneKit::RecordingColorSpace::sRGB, {});
    ASSERT_TRUE(writer);
    // Shared because the sink appends to the writer while the test keeps it to call finish
    // afterwards.
    auto sharedWriter = std::shared_ptr<VideoFileWriter>(std::move(*writer));
    auto sink = std::make_shared<RecordingSink>(sharedWriter);
    auto collector = std::make_shared<Collector>(sink);
    ASSERT_TRUE((*stream)->start(collector));

    // Red, green, blue, yellow, cyan, white, again and again, every 100 ms; each change noted once
    // the server has it.
    const std::array<std::uint32_t, 6> colours{0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xffffff};
    QList<std::pair<double, std::uint32_t>> changes; // monotonic seconds, colour
    // The starting colour is dated one second back, so that the first frames of the movie, filmed
    // before the first change, still find an entry that explains them.
    changes.append({MonotonicClock::now().seconds() - 1, 0xff0000});
    const double until = MonotonicClock::now().seconds() + 3.0;
    // Counting from 1 makes the first change green, as the window is red already.
    for (int step = 1; MonotonicClock::now().seconds() < until; ++step) {
        // Waits 100 ms or whatever is left of the three seconds, whichever is shorter: with 40 ms
        // left it waits 40. The lower limit of zero covers a deadline that passes between the
        // loop's check and this one.
        pump(int(std::max(0.0, std::min(100.0, (until - MonotonicClock::now().seconds()) * 1000))));
        if (MonotonicClock::now().seconds() >= until) {
            break;
        }
        // Wraps round after six colours, so step 6 is red again.
        const std::uint32_t colour = colours[std::size_t(step) % colours.size()];
        ASSERT_TRUE(window.setColor(colour));
        // Noted after setColor returns, so the instant can lie slightly after the real change. The
        // slack used in the check below takes this up.
        changes.append({MonotonicClock::now().seconds(), colour});
    }
    const auto stop = (*stream)->stop();
    ASSERT_TRUE(stop);
    // The value returned by stop is what closes the movie, so the stream has to be stopped before
    // the writer is finished.
    const auto finished = sharedWriter->finish(*stop);
    ASSERT_TRUE(finished && finished->movie);
    const auto counts = sink->counts();
    EXPECT_EQ(counts.value(-1), 0);
    // The rate itself is measured by the benchmark; a loaded machine may drop frames here.
    EXPECT_GT(counts.value(0), 90);

    const QJsonObject probed = probe(path);
    const QJsonObject video = streamOfType(probed, QStringLiteral("video"));
    EXPECT_EQ(video.value(QStringLiteral("codec_name")).toString(), QStringLiteral("h264"));
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 320);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 240);
    EXPECT_EQ(video.value(QStringLiteral("r_frame_rate")).toString(), QStringLiteral("60/1"));
    EXPECT_EQ(video.value(QStringLiteral("color_primaries")).toString(), QStringLiteral("bt709"));
    EXPECT_EQ(video.value(QStringLiteral("color_transfer")).toString(), QStringLiteral("iec61966-2-1"));
    // ffprobe writes the duration as a JSON string, so it is read as text first. Asking the value
    // for a double directly would give 0.
    const double duration = probed.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    EXPECT_NEAR(duration, 3.0, 0.1);

    const auto first = collector->first();
    ASSERT_TRUE(first);
    const QList<DecodedFrame> frames = decodeFrames(path, 320, 240);
    ASSERT_GT(frames.size(), 90);
    // Two frame periods, about 33 ms.
    const double slack = 2.0 / 60.0;
    int checked = 0;
    for (const DecodedFrame& frame : frames) {
        // The movie's zero is taken as the first complete picture, so adding that picture's time
        // puts the frame on the same clock as the noted changes.
        const double at = first->seconds() + frame.time;
        // The window's colour at a point away from the pointer and from our window, and where our
        // window lies (rebuilt from the window beneath, read a moment apart, so either may already
        // show the next colour): each a colour the window had then, never our window's magenta.
        const std::uint32_t seen = rgbAt(frame, 320, 40, 40);
        const std::uint32_t underCover = rgbAt(frame, 320, 250, 60);
        // A colour is accepted when the window had it around the frame's time, with the slack on
        // both sides. With green noted at 10.0 s and blue at 10.1 s, green counts from 9.967 to
        // 10.133, so a frame at 10.12 may show either. The last colour has no successor and stays
        // valid to the end.
        const auto explained = [&](std::uint32_t colour) {
            for (qsizetype i = 0; i < changes.size(); ++i) {
                const double from = changes[i].first - slack;
                const double to = i + 1 < changes.size() ? changes[i + 1].first + slack : 1e300;
                if (at >= from && at <= to && distance(colour, changes[i].second) < 60) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(explained(seen)) << "frame at " << frame.time << " s shows " << std::hex << seen;
        EXPECT_TRUE(explained(underCover)) << "frame at " << frame.time << " s shows " << std::hex << underCover
                                           << " where our window lies";
        // The pointer is drawn where it was parked: the default X cursor differs from the window there.
        EXPECT_GT(distance(rgbAt(frame, 320, 60, 150), seen) + distance(rgbAt(frame, 320, 62, 152), seen), 60)
            << "frame at " << frame.time;
        ++checked;
    }
    EXPECT_EQ(checked, frames.size());
}

TEST_F(RecordingStreamX11, FilmsARegionOnTheRightMonitorAtItsSizeAndPlace)
{
    // Two monitors are needed because the region lies beyond x 1920, which is off the screen when
    // there is one.
    if (KestruneTest::fixtureMonitors() < 2) {
        GTEST_SKIP() << "the X fixture has one monitor: two need Xorg's dummy driver, run as root, and this machine fell back to Xvfb";
    }
    const QRect green(1920 + 300, 300, 200, 100);
    TestWindow window({.geometry = green, .rgb = 0x00ff00});
    ASSERT_NE(window.id(), 0u);
    pump(200);
    // A region of the right monitor that takes the window's left half and what lies left of it.
    const QRectF region(1920 + 250, 310, 100.5, 50);
    // The plan rounds the width of 100.5 up to 101, so that the half-covered last column is filmed
    // too.
    const auto plan = RecordingPlan::forRegion(region, entries(m_displays));
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->pixelWidth, 101);
    // The display is found from where the region lies, as no index is passed in.
    ASSERT_EQ(std::get<RecordingPlan::Region>(plan->subject).displayIndex, 1);
    const std::optional<ScreenStreamFrame> picture = filmBriefly(*plan);
    ASSERT_TRUE(picture);
    const ScreenStreamFrame& last = *picture;
    EXPECT_EQ(last.picture.width, 101);
    EXPECT_EQ(last.picture.height, 50);
    EXPECT_EQ(last.picture.attachments.transferFunction, QStringLiteral("IEC_sRGB"));
    EXPECT_EQ(last.picture.attachments.colorPrimaries, QStringLiteral("ITU_R_709_2"));
    // The region starts at (2170, 310) and the window at x 2220. Column 60 of the picture is
    // therefore x 2230, ten pixels inside the window, and column 40 below is x 2210, ten pixels
    // outside it.
    EXPECT_EQ(pixel(last, 60, 20), 0x00ff00u);  // x 2310: inside the window
    EXPECT_NE(pixel(last, 40, 20), 0x00ff00u);  // x 2290: left of it
    // This is screen point (2270, 359), still inside the window. It shows that the column added by
    // rounding up holds real picture content.
    EXPECT_EQ(pixel(last, 100, 49), 0x00ff00u); // the last pixel of the region
}

TEST_F(RecordingStreamX11, FilmsAHalfCoveredWindowWithoutTheCover)
{
    TestWindow filmed({.geometry = QRect(300, 500, 300, 200), .rgb = 0xff0000, .title = QStringLiteral("filmed")});
    ASSERT_NE(filmed.id(), 0u);
    // Lets the first window reach the screen before the second is made, so that the second one
    // ends up on top.
    pump(200);
    // Covers the filmed window from x 450 rightwards over its full height, which is its right
    // half.
    TestWindow cover({.geometry = QRect(450, 450, 300, 300), .rgb = 0x0000ff, .title = QStringLiteral("cover")});
    ASSERT_NE(cover.id(), 0u);
    pump(300);

    const auto content = KestrunePlatform::X11ScreenServer::shared()->content();
    ASSERT_TRUE(content);
    // The plan is built from the frame the server reports, not from the geometry asked for, so the
    // size checks below still hold if the two differ.
    const auto listed = std::find_if(content->windows.begin(), content->windows.end(),
                                     [&](const auto& w) { return w.id == filmed.id(); });
    ASSERT_NE(listed, content->windows.end());
    const auto plan = RecordingPlan::forWindow(filmed.id(), QRectF(listed->frame), 1.0);
    ASSERT_TRUE(plan);
    const std::optional<ScreenStreamFrame> picture = filmBriefly(*plan);
    ASSERT_TRUE(picture);
    const ScreenStreamFrame& last = *picture;
    EXPECT_EQ(last.picture.width, listed->frame.width());
    EXPECT_EQ(last.picture.height, listed->frame.height());
    // Pixels are compared exactly, because these pictures come straight from the stream and have
    // not been through an encoder. If the cover showed, 150 * 200 = 30000 of them would be blue.
    qint64 notRed = 0;
    for (int y = 0; y < last.picture.height; ++y) {
        for (int x = 0; x < last.picture.width; ++x) {
            notRed += pixel(last, x, y) != 0xff0000u ? 1 : 0;
        }
    }
    EXPECT_EQ(notRed, 0);
}

TEST_F(RecordingStreamX11, AWindowThatClosesReportsWindowGoneOnTheMainThreadWithinASecond)
{
    auto window = std::make_unique<TestWindow>(TestWindow::Setup{.geometry = QRect(700, 200, 200, 150), .rgb = 0x123456});
    ASSERT_NE(window->id(), 0u);
    pump(200);
    const auto plan = RecordingPlan::forWindow(window->id(), QRectF(700, 200, 200, 150), 1.0);
    ASSERT_TRUE(plan);
    auto stream = X11RecordingStream::make(*plan, m_displays, 60, false);
    ASSERT_TRUE(stream);
    std::optional<RecordingStreamError> stopped;
    bool onMainThread = false;
    int calls = 0;
    (*stream)->delegate().setOnStop([&](const RecordingStreamError& error) {
        stopped = error;
        // Compared inside the callback, since the thread it runs on can be seen nowhere else.
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        ++calls;
    });
    ASSERT_TRUE((*stream)->start(std::make_shared<Collector>()));
    pump(200);
    // Started before the window is destroyed, so the measured time includes the closing itself.
    QElapsedTimer timer;
    timer.start();
    window.reset();
    ASSERT_TRUE(KestruneTest::waitUntil([&] { return stopped.has_value(); }, 1000));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(*stopped, RecordingStreamError::windowGone());
    EXPECT_TRUE(onMainThread);
    // Leaves time for a second report to arrive, so the count below would catch one that came
    // late.
    pump(100);
    EXPECT_EQ(calls, 1);
    // Stopping a stream that has already ended by itself must still succeed, so a caller need not
    // know which came first.
    EXPECT_TRUE((*stream)->stop());
}

TEST_F(RecordingStreamX11, MissingSubjectsAreGoneBeforeAnythingStarts)
{
    // Planning does not ask the server whether the window exists, so the plan is valid. It is make
    // that finds the window missing, before start is ever called.
    const auto windowPlan = RecordingPlan::forWindow(0x7ffffff, QRectF(0, 0, 10, 10), 1.0);
    ASSERT_TRUE(windowPlan);
    const auto noWindow = X11RecordingStream::make(*windowPlan, m_displays, 60, false);
    ASSERT_FALSE(noWindow);
    EXPECT_EQ(noWindow.error(), RecordingStreamError::windowGone());

    // An index missing from the caller's list, though the server has displays.
    const auto displayPlan = RecordingPlan::forDisplay(7, QRectF(0, 0, 100, 100), 1.0);
    ASSERT_TRUE(displayPlan);
    const auto noDisplay = X11RecordingStream::make(*displayPlan, m_displays, 60, false);
    ASSERT_FALSE(noDisplay);
    EXPECT_EQ(noDisplay.error(), RecordingStreamError::displayGone());

    // A listed display whose monitor the server no longer has.
    QList<CapturableDisplay> stale = m_displays;
    // Changes this test's copy alone. The frame stays as it was, so the region still finds its
    // display while the id no longer matches a monitor on the server.
    stale[0].screenDisplay.id = 0x7ffffff;
    const auto regionPlan = RecordingPlan::forRegion(QRectF(10, 10, 50, 50), entries(stale));
    ASSERT_TRUE(regionPlan);
    const auto staleDisplay = X11RecordingStream::make(*regionPlan, stale, 60, false);
    ASSERT_FALSE(staleDisplay);
    EXPECT_EQ(staleDisplay.error(), RecordingStreamError::displayGone());
}

TEST_F(RecordingStreamX11, WithoutASoundServerStartFailsWithTheAudioStartError)
{
    const auto plan = RecordingPlan::forRegion(QRectF(0, 0, 64, 64), entries(m_displays));
    ASSERT_TRUE(plan);
    // The address is a socket path inside the fresh temporary folder, where nothing listens.
    // Making the stream still succeeds, and the failure appears in start.
    auto stream = X11RecordingStream::make(*plan, m_displays, 60, true,
                                           {.soundServer = m_folder.filePath(QStringLiteral("no-server")).prepend(u"unix:").toUtf8()});
    ASSERT_TRUE(stream);
    EXPECT_TRUE((*stream)->capturesAudio());
    auto collector = std::make_shared<Collector>();
    const auto started = (*stream)->start(collector);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, RecordingStreamError::Kind::audioStartFailed);
    EXPECT_TRUE(started.error().description.startsWith(QStringLiteral("the computer's audio could not be recorded")));
    // Gives a stray picture time to arrive, so that a count of zero means something.
    pump(100);
    EXPECT_EQ(collector->count(), 0); // nothing started
}

// A 16-bit stereo WAV of a sine tone.
QByteArray toneWav(double frequency, double seconds)
{
    // The tone is 48 kHz, the rate the recorded track is later expected to have, and the same
    // sample goes to both channels.
    const int rate = 48000;
    const int frames = int(rate * seconds);
    QByteArray data;
    // Four bytes a frame: two channels of two bytes.
    data.reserve(frames * 4);
    for (int i = 0; i < frames; ++i) {
        // The peak of 12000 is a bit over a third of the 16-bit range, so the tone is clearly
        // audible and does not clip.
        const auto sample = qint16(std::lround(12000 * std::sin(2 * M_PI * frequency * i / rate)));
        for (int channel = 0; channel < 2; ++channel) {
            // WAV stores samples with the low byte first, whatever the machine's own order, hence
            // the split by hand.
            data.append(char(sample & 0xff));
            data.append(char((sample >> 8) & 0xff));
        }
    }
    QByteArray wav;
    const auto u32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i) {
            wav.append(char((v >> (8 * i)) & 0xff));
        }
    };
    const auto u16 = [&](quint16 v) {
        wav.append(char(v & 0xff));
        wav.append(char(v >> 8));
    };
    wav.append("RIFF");
    // The RIFF size leaves out the 8 bytes of tag and size before it, so it is the 44-byte header
    // less 8, plus the data. For 2.5 s that is 120000 frames * 4 + 36 = 480036.
    u32(quint32(36 + data.size()));
    wav.append("WAVEfmt ");
    // The 16 is the length of the format block that follows: PCM, two channels, the sample rate,
    // 192000 bytes a second, 4 bytes a frame and 16 bits a sample.
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    wav.append("data");
    u32(quint32(data.size()));
    return wav + data;
}

TEST_F(RecordingStreamX11, RecordsTheComputerSoundFromAPrivateServerAsStereoAAC)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    QFile tone(m_folder.filePath(QStringLiteral("tone.wav")));
    ASSERT_TRUE(tone.open(QIODevice::WriteOnly));
    tone.write(toneWav(440, 2.5));
    // Closing writes out what the file object still buffers, so the player finds the complete
    // tone.
    tone.close();

    const auto plan = RecordingPlan::forRegion(QRectF(0, 0, 64, 64), entries(m_displays));
    ASSERT_TRUE(plan);
    auto stream = X11RecordingStream::make(*plan, m_displays, 60, true, {.soundServer = server.server().toUtf8()});
    ASSERT_TRUE(stream);
    const QString path = m_folder.filePath(QStringLiteral("sound.mov"));
    auto writer = VideoFileWriter::create(path, 64, 64, 60, KestruneKit::RecordingColorSpace::sRGB, {RecordingAudioSource::system});
    ASSERT_TRUE(writer);
    auto sharedWriter = std::shared_ptr<VideoFileWriter>(std::move(*writer));
    auto sink = std::make_shared<RecordingSink>(sharedWriter);
    // The sink is itself a stream output, so it is handed over directly where nothing else has to
    // be observed.
    ASSERT_TRUE((*stream)->start(sink));
    QProcess player;
    server.play(tone.fileName(), player);
    pump(3000);
    player.waitForFinished(3000);
    const auto stop = (*stream)->stop();
    ASSERT_TRUE(stop);
    ASSERT_TRUE(sharedWriter->finish(*stop));
    EXPECT_GT(sink->audioCount(), 200);

    const QJsonObject audio = streamOfType(probe(path), QStringLiteral("audio"));
    EXPECT_EQ(audio.value(QStringLiteral("codec_name")).toString(), QStringLiteral("aac"));
    EXPECT_EQ(audio.value(QStringLiteral("channels")).toInt(), 2);
    EXPECT_EQ(audio.value(QStringLiteral("sample_rate")).toString(), QStringLiteral("48000"));

    QProcess ffmpeg;
    // Mixed down to one channel of 32-bit floats, so each group of four bytes is one moment in
    // time.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                            QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-ac"),
                                            QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-")});
    ffmpeg.waitForFinished(30000);
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    const auto* samples = reinterpret_cast<const float*>(raw.constData());
    const qsizetype count = raw.size() / 4;
    // The searches below read a full second of samples from a chosen start, so there must be more
    // than that. Two seconds leaves room to choose.
    ASSERT_GT(count, 48000 * 2);
    // The strongest frequency between 100 Hz and 2 kHz, from the loudest second.
    qsizetype loudest = 0;
    // Below any possible energy, so the first window is accepted even if it is silent.
    double loudestEnergy = -1;
    // Moves a one-second window along in steps of 0.1 s. The energy adds up every sixteenth
    // sample, which is enough to compare windows and much cheaper than all of them. This avoids
    // the silence before and after the tone.
    for (qsizetype start = 0; start + 48000 <= count; start += 4800) {
        double energy = 0;
        for (qsizetype i = start; i < start + 48000; i += 16) {
            energy += double(samples[i]) * samples[i];
        }
        if (energy > loudestEnergy) {
            loudestEnergy = energy;
            loudest = start;
        }
    }
    double bestFrequency = 0;
    double bestPower = -1;
    // Measures each frequency by multiplying the sound with a cosine and a sine and adding up.
    // Using both makes the power independent of the tone's phase. The steps hit 440 exactly (100 +
    // 68 * 5), and over one second other whole frequencies nearly cancel out.
    for (double f = 100; f <= 2000; f += 5) {
        double re = 0;
        double im = 0;
        for (qsizetype i = 0; i < 48000; ++i) {
            const double phase = 2 * M_PI * f * double(i) / 48000;
            re += samples[loudest + i] * std::cos(phase);
            im += samples[loudest + i] * std::sin(phase);
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            bestFrequency = f;
        }
    }
    EXPECT_NEAR(bestFrequency, 440, 5);
}

// The movie's first sound track from `from` seconds on, for `seconds`, as mono samples.
QVector<float> soundOf(const QString& file, double from, double seconds)
{
    QProcess ffmpeg;
    // The start and length follow the input, so they cut the decoded sound rather than seek in the
    // file, which keeps the cut from landing on the nearest packet.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
                                            QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-ss"),
                                            QString::number(from), QStringLiteral("-t"), QString::number(seconds),
                                            QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-f"),
                                            QStringLiteral("f32le"), QStringLiteral("-")});
    ffmpeg.waitForFinished(30000);
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    // The division drops an incomplete last sample, and no output gives an empty vector.
    QVector<float> samples(raw.size() / qsizetype(sizeof(float)));
    std::memcpy(samples.data(), raw.constData(), std::size_t(samples.size()) * sizeof(float));
    return samples;
}

// The root mean square of the samples: a sine with a peak of 0.1 gives about 0.07. An empty list
// gives 0 instead of a division by zero.
double loudness(const QVector<float>& samples)
{
    double sum = 0;
    for (const float sample : samples) {
        sum += double(sample) * sample;
    }
    return samples.isEmpty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// The sound server stopped (SIGSTOP) as the stream starts: the pictures start at once, and the
// computer's sound joins once the server answers again, the track silent before it and as long
// as the picture.
TEST_F(RecordingStreamX11, WithTheSoundServerStoppedThePictureStartsAtOnceAndTheSoundJoinsWhenItAnswers)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    // The sine plays without a break for the whole test, so silence in the movie can come from the
    // stopped server alone.
    ASSERT_TRUE(server.pactl({"load-module", "module-sine", "sink=kestrune_test_null", "frequency=440"}));
    const auto plan = RecordingPlan::forRegion(QRectF(0, 0, 64, 64), entries(m_displays));
    ASSERT_TRUE(plan);
    auto stream = X11RecordingStream::make(*plan, m_displays, 60, true, {.soundServer = server.server().toUtf8()});
    ASSERT_TRUE(stream);
    const QString path = m_folder.filePath(QStringLiteral("late.mov"));
    auto writer = VideoFileWriter::create(path, 64, 64, 60, KestruneKit::RecordingColorSpace::sRGB, {RecordingAudioSource::system});
    ASSERT_TRUE(writer);
    auto sharedWriter = std::shared_ptr<VideoFileWriter>(std::move(*writer));
    auto sink = std::make_shared<RecordingSink>(sharedWriter);
    auto collector = std::make_shared<Collector>(sink);

    ASSERT_TRUE(server.freeze());
    const MediaTime startedAt = MonotonicClock::now();
    const auto started = (*stream)->start(collector);
    const double startTook = (MonotonicClock::now() - startedAt).seconds();
    // The server has to be let go before the assertion, because a failing ASSERT leaves the test
    // at once and would skip the thaw further down.
    if (!started) {
        server.thaw();
    }
    ASSERT_TRUE(started) << started.error().description.toStdString();
    EXPECT_LT(startTook, 1.0);
    EXPECT_TRUE((*stream)->soundJoinsLater());
    pump(1000);
    const MediaTime thawedAt = MonotonicClock::now();
    server.thaw();
    // Read right after the thaw, before the event loop runs again, so it stands for the time the
    // server was stopped.
    const qint64 heardWhileStopped = sink->audioCount();
    ASSERT_TRUE(collector->first());
    EXPECT_LT((*collector->first() - startedAt).seconds(), 0.5) << "the first picture comes at the start";
    EXPECT_EQ(heardWhileStopped, 0);
    // Long enough for the tone check below, which needs sound up to 1.2 s after the thaw.
    pump(1500);
    const auto stop = (*stream)->stop();
    ASSERT_TRUE(stop);
    ASSERT_TRUE(sharedWriter->finish(*stop));
    EXPECT_GT(sink->audioCount(), 50) << "the sound joined once the server answered";

    const QJsonObject probed = probe(path);
    const double movie = probed.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    const QJsonObject audio = streamOfType(probed, QStringLiteral("audio"));
    ASSERT_FALSE(audio.isEmpty());
    EXPECT_GT(movie, 2.0);
    // The track must be as long as the picture although its sound came late, so the missing start
    // has to be filled and not left out.
    EXPECT_NEAR(audio.value(QStringLiteral("duration")).toString().toDouble(), movie, 0.05);
    // Silence up to the moment the server answered, the tone after it: sound and picture keep
    // their places in time.
    const double joined = (thawedAt - *collector->first()).seconds();
    // Here joined is the movie time at which the server was let go, roughly one second in. The
    // silence check ends 0.1 s before it, so that a small error in timing does not reach into the
    // tone.
    EXPECT_LT(loudness(soundOf(path, 0, joined - 0.1)), 1e-4);
    // Starts 0.4 s after the thaw, which allows the sound time to join, and measures the following
    // 0.8 s.
    EXPECT_GT(loudness(soundOf(path, joined + 0.4, 0.8)), 0.05);
}

// A window flashes white at the instants a click is heard on the computer's output: in the movie
// each click lands on its flash, and the sound track spans the picture from its first frame to
// its last.
TEST_F(RecordingStreamX11, EachClickLandsOnItsFlashAndTheSoundSpansThePicture)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    const QRect area(300, 300, 64, 64);
    TestWindow window({.geometry = area, .rgb = 0x000000});
    ASSERT_NE(window.id(), 0u);
    pump(200);
    const auto plan = RecordingPlan::forRegion(QRectF(area), entries(m_displays));
    ASSERT_TRUE(plan);
    auto stream = X11RecordingStream::make(*plan, m_displays, 60, true, {.soundServer = server.server().toUtf8()});
    ASSERT_TRUE(stream);
    const QString path = m_folder.filePath(QStringLiteral("flashes.mov"));
    auto writer = VideoFileWriter::create(path, 64, 64, 60, KestruneKit::RecordingColorSpace::sRGB, {RecordingAudioSource::system});
    ASSERT_TRUE(writer);
    auto sharedWriter = std::shared_ptr<VideoFileWriter>(std::move(*writer));
    auto sink = std::make_shared<RecordingSink>(sharedWriter);
    auto collector = std::make_shared<Collector>(sink);
    ASSERT_TRUE((*stream)->start(collector));

    // Six flashes 0.7 s apart, the first a second in; the clicks are placed on the same instants.
    KestruneTest::ClickPlayer player(server.server());
    ASSERT_TRUE(player.ready());
    std::vector<double> planned;
    // The second of lead time lets the player get ready, and puts some picture and sound ahead of
    // the first pair.
    const double origin = MonotonicClock::now().seconds() + 1.0;
    for (int i = 0; i < 6; ++i) {
        planned.push_back(origin + 0.7 * i);
    }
    // Playing runs on a thread of its own because this one is busy flashing at the same instants.
    // The times are copied in, but the player is held by reference, so it must live until get()
    // returns.
    auto playing = std::async(std::launch::async, [&player, planned] { return player.playAt(planned); });
    std::vector<double> flashed; // when each flash reached the server
    for (const double at : planned) {
        // Sleeps in half-millisecond steps, as pump's 5 ms steps would make the flash less
        // punctual.
        while (MonotonicClock::now().seconds() < at) {
            QThread::usleep(500);
        }
        ASSERT_TRUE(window.setColor(0xffffff));
        flashed.push_back(MonotonicClock::now().seconds());
        // White for 100 ms is about six frames at 60 a second, so a flash survives a few dropped
        // ones, and black returns well before the next flash 0.7 s later.
        pump(100);
        ASSERT_TRUE(window.setColor(0x000000));
    }
    // Waits for the player to finish and returns the instants the clicks were heard, on the clock
    // used for the flashes.
    const std::vector<double> clicked = playing.get();
    ASSERT_EQ(clicked.size(), planned.size());
    pump(300);
    const auto stop = (*stream)->stop();
    ASSERT_TRUE(stop);
    ASSERT_TRUE(sharedWriter->finish(*stop));

    // The flashes in the picture: the first frame of each white stretch.
    const QList<DecodedFrame> frames = decodeFrames(path, 64, 64);
    std::vector<double> flashes;
    bool white = false;
    for (const DecodedFrame& frame : frames) {
        const bool now = distance(rgbAt(frame, 64, 32, 32), 0xffffff) < 60;
        // Counts the change from black to white and not each white frame, so a flash six frames
        // long gives one entry, at its first frame.
        if (now && !white) {
            flashes.push_back(frame.time);
        }
        white = now;
    }
    // The clicks in the sound, from the movie's start.
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                            QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-f"),
                                            QStringLiteral("f32le"), QStringLiteral("-")});
    ASSERT_TRUE(ffmpeg.waitForFinished(30000));
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    const QJsonObject probed = probe(path);
    const QJsonObject video = streamOfType(probed, QStringLiteral("video"));
    const QJsonObject audio = streamOfType(probed, QStringLiteral("audio"));
    const double soundStart = audio.value(QStringLiteral("start_time")).toString().toDouble();
    // The sound stays in stereo here, so a frame is two floats of four bytes, which is why the
    // byte count is divided by 8.
    std::vector<double> clicks = KestruneTest::ClickPlayer::onsets(reinterpret_cast<const float*>(raw.constData()),
                                                                   raw.size() / 8, 2);
    for (double& click : clicks) {
        // The decoded samples count from the track's first one. Adding the track's start time puts
        // the clicks on the movie's timeline, where the flashes already are.
        click += soundStart;
    }
    // Both counts must match before the loop below pairs the entries by index, since one missed
    // flash would shift all that follow.
    ASSERT_EQ(flashes.size(), planned.size()) << "flashes seen";
    ASSERT_EQ(clicks.size(), planned.size()) << "clicks heard";
    std::vector<double> offsets;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        // Against the instants the flash reached the server and the click was heard: a busy
        // machine may flash a little late, which is not the recorder's doing.
        offsets.push_back((clicks[i] - flashes[i]) - (clicked[i] - flashed[i]));
        // What is left is the recorder's own error. A click 10 ms after its flash in the movie,
        // which was really heard 2 ms after it, gives an offset of 8 ms. Positive means the sound
        // is late.
        EXPECT_LT(std::fabs(offsets.back()), 0.06) << "click " << i << " is " << offsets.back() << " s from its flash";
    }
    // Held to a tighter limit than the single offsets, because one stray value hardly moves a
    // median.
    EXPECT_LT(std::fabs(KestruneTest::ClickPlayer::median(offsets)), 0.04) << "median offset";

    const auto start = [](const QJsonObject& s) { return s.value(QStringLiteral("start_time")).toString().toDouble(); };
    // The end is worked out from start and duration, since a track that starts later than the
    // other may still end with it.
    const auto end = [&](const QJsonObject& s) { return start(s) + s.value(QStringLiteral("duration")).toString().toDouble(); };
    // The figures, for the test's XML report.
    RecordProperty("medianOffsetMs", int(std::lround(1000 * KestruneTest::ClickPlayer::median(offsets))));
    // Chosen by size but reported with its sign: from -30 and 20 ms it gives -30.
    RecordProperty("largestOffsetMs", int(std::lround(1000 * *std::max_element(offsets.begin(), offsets.end(), [](double a, double b) {
                                          return std::fabs(a) < std::fabs(b);
                                      }))));
    RecordProperty("soundStartMs", int(std::lround(1000 * (start(audio) - start(video)))));
    RecordProperty("soundEndMs", int(std::lround(1000 * (end(audio) - end(video)))));
    EXPECT_NEAR(start(audio), start(video), 0.05) << "the sound starts with the picture";
    EXPECT_NEAR(end(audio), end(video), 0.05) << "the sound ends with the picture";
}

} // namespace

// The real kestrune records the fixture's screen as a user does it: the record chord, a region
// dragged over a window, a click on the plate. Its sound comes from a PulseAudio server of the
// test's own (a sine tone as the microphone, a tone playing on the null output); the movie it
// publishes is read back with ffprobe and ffmpeg.
#include "tests/app/recording/PrivateSoundServer.h"
#include "tests/support/BareDisplay.h"
#include "tests/support/InputFocus.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/StoppableFileSystem.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>

using KestruneTest::TestWindow;
using KestruneTest::xdotool;

namespace {

QStringList drag(QPoint from, QPoint to)
{
    const QPoint middle = (from + to) / 2;
    return {"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1",
            "mousemove", QString::number(middle.x()), QString::number(middle.y()),
            "mousemove", QString::number(to.x()), QString::number(to.y()), "mouseup", "1"};
}

// What ffprobe says of a movie's streams and length.
struct Probe {
    QJsonArray streams;
    double duration = 0;
    bool ok = false;
    int count(const QString& type) const
    {
        int n = 0;
        for (const QJsonValue& s : streams) {
            n += s.toObject().value(QStringLiteral("codec_type")).toString() == type ? 1 : 0;
        }
        return n;
    }
};

Probe probe(const QString& file)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries",
                                              "stream=codec_type,codec_name,color_transfer,color_primaries,duration:format=duration",
                                              "-of", "json", file});
    Probe result;
    if (!ffprobe.waitForFinished(20000) || ffprobe.exitCode() != 0) {
        return result;
    }
    const QJsonObject root = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    result.streams = root.value(QStringLiteral("streams")).toArray();
    result.duration = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    result.ok = true;
    return result;
}

// One picture of the movie at `seconds`.
QImage frameAt(const QString& file, double seconds, const QString& folder)
{
    const QString out = QDir(folder).filePath(QStringLiteral("frame.png"));
    QFile::remove(out);
    QProcess::execute(QStringLiteral("ffmpeg"), {"-v", "error", "-ss", QString::number(seconds), "-i", file,
                                                 "-frames:v", "1", "-y", out});
    return QImage(out);
}

// ffmpeg's decoding errors for the whole movie; empty when it decodes cleanly. `output` adds
// options of the null output.
QString decodeErrors(const QString& file, const QStringList& output = {})
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-i", file} + output + QStringList{"-f", "null", "-"});
    if (!ffmpeg.waitForFinished(30000)) {
        return QStringLiteral("ffmpeg did not finish");
    }
    const QString errors = QString::fromLocal8Bit(ffmpeg.readAllStandardError());
    return ffmpeg.exitCode() == 0 ? errors : QStringLiteral("exit %1: %2").arg(ffmpeg.exitCode()).arg(errors);
}

// How strongly `frequency` sounds in the movie's first sound track, downmixed to mono: the
// Goertzel power per sample, so tones at the same level compare alike.
double tonePower(const QString& file, double frequency)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
    if (!ffmpeg.waitForFinished(30000)) {
        return 0;
    }
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    const auto* samples = reinterpret_cast<const float*>(raw.constData());
    const qsizetype count = raw.size() / qsizetype(sizeof(float));
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / 48000);
    double previous = 0;
    double beforePrevious = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const double next = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = next;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return count > 0 ? power / double(count) / double(count) : 0;
}

// The window whose title is exactly `title`, as xdotool reports its geometry.
std::optional<QRect> windowGeometry(const QString& title)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(QRegularExpression::escape(title)),
                                             "getwindowgeometry", "--shell"});
    if (!search.waitForFinished(5000) || search.exitCode() != 0) {
        return std::nullopt;
    }
    QMap<QString, int> values;
    for (const QByteArray& line : search.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> pair = line.split('=');
        if (pair.size() == 2) {
            values.insert(QString::fromLatin1(pair.at(0)), pair.at(1).toInt());
        }
    }
    if (!values.contains(QStringLiteral("WIDTH"))) {
        return std::nullopt;
    }
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")), values.value(QStringLiteral("WIDTH")),
                 values.value(QStringLiteral("HEIGHT")));
}

// The plate's window: its geometry as xdotool reports it.
std::optional<QRect> plateGeometry()
{
    return windowGeometry(QStringLiteral("Kestrune recording"));
}

// The screen as it is now.
QImage screenshot(const QString& folder)
{
    const QString out = QDir(folder).filePath(QStringLiteral("screen.png"));
    QFile::remove(out);
    QProcess::execute(QStringLiteral("import"), {"-window", "root", out});
    return QImage(out).convertToFormat(QImage::Format_RGB32);
}

// Whether a pixel has the accent colour the trim window draws its kept stretch and handles in.
bool accentPixel(QRgb pixel)
{
    return std::abs(qRed(pixel) - 0x57) < 12 && std::abs(qGreen(pixel) - 0xc7) < 12 && std::abs(qBlue(pixel) - 0xd4) < 12;
}

// The kept stretch of the trim window's timeline as drawn: the longest run of the accent colour
// in one row inside `window` (the edge along its top, from the start to the end of the stretch);
// a null line when there is none.
QLine trimBand(const QImage& screen, QRect window)
{
    const auto near = accentPixel;
    QLine best;
    for (int y = std::max(0, window.top()); y <= std::min(screen.height() - 1, window.bottom()); ++y) {
        int run = 0;
        for (int x = std::max(0, window.left()); x <= std::min(screen.width() - 1, window.right()) + 1; ++x) {
            if (x <= window.right() && x < screen.width() && near(screen.pixel(x, y))) {
                ++run;
                continue;
            }
            if (run > 0 && run > best.dx() + 1) {
                best = QLine(x - run, y, x - 1, y);
            }
            run = 0;
        }
    }
    return best;
}

class KestruneRecordingTest : public testing::Test {
protected:
    // Starts kestrune with its sound from `server` (none: a server that is not there) and the
    // given settings.
    bool launch(const QJsonObject& settings, const KestruneTest::PrivateSoundServer* server)
    {
        QDir().mkpath(QFileInfo(app.settingsPath()).path());
        QFile file(app.settingsPath());
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(settings).toJson()) <= 0) {
            return false;
        }
        file.close();
        app.setEnvironment(QStringLiteral("PULSE_SERVER"),
                           server ? server->server() : QStringLiteral("unix:") + m_scratch.filePath(QStringLiteral("none")));
        xdotool({"mousemove", "960", "540"});
        return app.start();
    }

    // The record chord, then a drag once the covers take input.
    bool recordRegion(QPoint from, QPoint to, int count = 1)
    {
        if (!xdotool({"key", "ctrl+shift+5"}) || !app.waitForOverlay(count)) {
            return false;
        }
        return xdotool(drag(from, to)) && app.waitForLine(QStringLiteral("Kestrune recording: stream started"), count);
    }

    // A click on the plate's hint line.
    bool clickStop()
    {
        const auto plate = plateGeometry();
        if (!plate) {
            return false;
        }
        const QPoint at(plate->center().x(), plate->bottom() - 10);
        return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }

    // Starts kestrune recording both sounds on tracks of their own from `server`, where a sine
    // source at 330 Hz is the microphone and a 440 Hz tone plays on the output.
    void launchWithBothSoundsKeptApart(const KestruneTest::PrivateSoundServer& server)
    {
        ASSERT_TRUE(server.ready());
        ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=kestrune_test_mic", "frequency=330"}));
        ASSERT_TRUE(server.pactl({"set-default-source", "kestrune_test_mic"}));
        ASSERT_TRUE(server.pactl({"load-module", "module-sine", "sink=kestrune_test_null", "frequency=440"}));
        ASSERT_TRUE(launch({{"recordsMicrophone", true}, {"recordsComputerAudio", true}, {"keepsAudioTracksSeparate", true}},
                           &server))
            << app.logText();
    }

    // The alert's OK once the alert has the keyboard (it is brought to the front first: the window
    // manager may not have given it the keyboard), then the application answers once the alert is
    // gone: `chord` brings the covers up (the `covers`th time). A chord that comes while the alert
    // still shows is ignored.
    bool chordAnswersAfterTheAlert(const QString& chord, int covers)
    {
        const auto alertHasTheKeyboard = [this] { return KestruneTest::keyboardIsOnADialogOf(app.processId()); };
        xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowactivate", "--sync"});
        if (!KestruneTest::waitUntil(alertHasTheKeyboard, 10000) || !xdotool({"key", "Return"})
            || !KestruneTest::waitUntil([&] { return !alertHasTheKeyboard(); }, 10000)) {
            return false;
        }
        return xdotool({"key", chord}) && app.waitForOverlay(covers);
    }

    // As above for the record chord, whose covers Escape then takes down.
    bool answersAfterTheAlert(int covers)
    {
        const bool covered = chordAnswersAfterTheAlert(QStringLiteral("ctrl+shift+5"), covers);
        return xdotool({"key", "Escape"}) && covered;
    }

    // SIGTERM, then how long kestrune took to end; none when it still runs 20 s later. The
    // folder's server goes on right after, whichever it is.
    std::optional<qint64> endBySigterm(KestruneTest::StoppableFileSystem& folder)
    {
        QElapsedTimer quitting;
        quitting.start();
        ::kill(pid_t(app.process().processId()), SIGTERM);
        const bool ended = app.process().waitForFinished(20000);
        const qint64 took = quitting.elapsed();
        std::fprintf(stderr, "SIGTERM ended kestrune after %lld ms\n", static_cast<long long>(took));
        folder.resume();
        return ended ? std::optional(took) : std::nullopt;
    }

    // kestrune films a region, its sound from `server`, until the movie holds a whole second
    // (`written`: what it then holds), and the Desktop's server stops. From there the test itself
    // must not look into the Desktop: it would wait as the writer does.
    void filmASecondThenStop(KestruneTest::StoppableFileSystem& folder, KestruneTest::PrivateSoundServer& server,
                             double& written)
    {
        ASSERT_TRUE(server.ready()) << server.output().toStdString();
        ASSERT_TRUE(launch({}, &server)) << app.logText();
        ASSERT_TRUE(recordRegion({200, 200}, {520, 440})) << app.logText();
        written = waitUntilTheMovieHolds(1.0);
        ASSERT_GE(written, 1.0) << app.logText();
        ASSERT_TRUE(folder.stop());
    }

    QStringList hiddenFiles() const
    {
        return QDir(app.desktop()).entryList({QStringLiteral(".kestrune-*")}, QDir::Files | QDir::Hidden);
    }

    // Waits until the recording's movie holds `seconds` of whole fragments (a busy machine starts
    // and writes late) and returns what it holds.
    double waitUntilTheMovieHolds(double seconds)
    {
        double written = 0;
        QElapsedTimer filming;
        filming.start();
        while (written < seconds && filming.elapsed() < KestruneTest::deadline(30000)) {
            app.drain(100);
            const QStringList hidden = hiddenFiles();
            written = hidden.size() == 1 ? probe(QDir(app.desktop()).filePath(hidden.at(0))).duration : 0;
        }
        return written;
    }

    // Expects the Desktop to hold one file, and no hidden one, that decodes cleanly; its path and
    // what ffprobe says of it (an empty path when there is not exactly one).
    std::pair<QString, Probe> expectOneCleanMovie()
    {
        const QStringList files = app.desktopFiles();
        EXPECT_EQ(files.size(), 1) << app.logText();
        EXPECT_TRUE(hiddenFiles().isEmpty()) << hiddenFiles().join(", ").toStdString();
        if (files.size() != 1) {
            return {};
        }
        // Every picture as stored: a rate conversion of the null output would report two pictures
        // of one sixtieth of a second (a held last picture) as an error of its own.
        EXPECT_EQ(decodeErrors(files.at(0), {"-fps_mode", "passthrough"}).toStdString(), std::string());
        return {files.at(0), probe(files.at(0))};
    }

    QTemporaryDir m_scratch;
    KestruneTest::KestruneProcess app;
};

TEST_F(KestruneRecordingTest, ARegionWithBothSoundsBecomesAnSRGBMovieWithOneMixedTrackAndThePlateIsNotInIt)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=kestrune_test_mic", "frequency=330"}));
    ASSERT_TRUE(server.pactl({"set-default-source", "kestrune_test_mic"}));
    ASSERT_TRUE(server.pactl({"load-module", "module-sine", "sink=kestrune_test_null", "frequency=440"}));

    // The region reaches the screen's bottom, so the plate goes to the top right corner, over
    // the filmed window.
    TestWindow window({.geometry = QRect(1400, 0, 520, 400), .rgb = 0x2060c0});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(launch({{"recordsMicrophone", true}, {"recordsComputerAudio", true}}, &server)) << app.logText();
    QElapsedTimer sinceDrag;
    sinceDrag.start();
    ASSERT_TRUE(recordRegion({1400, 0}, {1919, 1079})) << app.logText();
    QElapsedTimer filming;
    filming.start();
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone open"))) << app.logText();
    const auto plate = plateGeometry();
    ASSERT_TRUE(plate) << "the plate is up";
    EXPECT_EQ(plate->topLeft(), QPoint(1920 - 16 - 240, 16));
    const QStringList click = {"mousemove", QString::number(plate->center().x()), QString::number(plate->bottom() - 10)};
    ASSERT_TRUE(xdotool(click));
    QThread::msleep(std::max<qint64>(0, 1000 - filming.elapsed()));
    ASSERT_TRUE(window.setColor(0xc04020));
    QThread::msleep(std::max<qint64>(0, 3000 - filming.elapsed()));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: stop (plate)"), 1, 20000)) << app.logText();
    const double stopSeen = sinceDrag.elapsed() / 1000.0;
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 20000)) << app.logText();

    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1) << app.logText();
    EXPECT_TRUE(QFileInfo(files.at(0)).fileName().startsWith(QStringLiteral("Kestrune Recording ")));
    EXPECT_TRUE(files.at(0).endsWith(QStringLiteral(".mov")));
    EXPECT_TRUE(hiddenFiles().isEmpty());

    const Probe movie = probe(files.at(0));
    ASSERT_TRUE(movie.ok);
    // The movie spans the stream's start to the plate's stop: at least the three seconds filmed,
    // and no longer than until this test saw the stop (a busy machine handles the click late, so
    // a fixed upper limit would measure the load, not the recorder).
    EXPECT_GE(movie.duration, 2.8) << QJsonDocument(movie.streams).toJson().toStdString() << app.logText();
    EXPECT_LE(movie.duration, stopSeen + 0.05) << QJsonDocument(movie.streams).toJson().toStdString() << app.logText();
    ASSERT_EQ(movie.count(QStringLiteral("video")), 1);
    EXPECT_EQ(movie.count(QStringLiteral("audio")), 1) << "the two sources are mixed into one track";
    // Both tones are heard in it, far above a frequency that neither plays.
    const double microphone = tonePower(files.at(0), 330);
    const double computer = tonePower(files.at(0), 440);
    const double neither = tonePower(files.at(0), 1234);
    EXPECT_GT(microphone, 100 * neither) << microphone << " vs " << neither;
    EXPECT_GT(computer, 100 * neither) << computer << " vs " << neither;
    EXPECT_TRUE(app.logText().find("Kestrune recording: mixed 2 sound tracks into one in ") != std::string::npos)
        << app.logText();
    for (const QJsonValue& stream : movie.streams) {
        const QJsonObject s = stream.toObject();
        if (s.value(QStringLiteral("codec_type")).toString() == QStringLiteral("video")) {
            EXPECT_EQ(s.value(QStringLiteral("codec_name")).toString(), QStringLiteral("h264"));
            EXPECT_EQ(s.value(QStringLiteral("color_transfer")).toString(), QStringLiteral("iec61966-2-1")) << "sRGB";
        } else {
            EXPECT_EQ(s.value(QStringLiteral("codec_name")).toString(), QStringLiteral("aac"));
        }
    }
    // Where the plate stood, the movie shows the window: blue before the change, red after.
    const QPoint underPlate = plate->center() - QPoint(1400, 0);
    const QImage early = frameAt(files.at(0), 0.5, m_scratch.path());
    const QImage late = frameAt(files.at(0), 2.7, m_scratch.path());
    ASSERT_FALSE(early.isNull() || late.isNull());
    EXPECT_EQ(early.size(), QSize(520, 1080));
    const QColor before = early.pixelColor(underPlate);
    const QColor after = late.pixelColor(underPlate);
    EXPECT_GT(before.blue(), 150) << before.name().toStdString();
    EXPECT_LT(before.red(), 80) << before.name().toStdString();
    EXPECT_GT(after.red(), 150) << after.name().toStdString();
    EXPECT_LT(after.blue(), 80) << after.name().toStdString();
    EXPECT_FALSE(app.logText().find("Kestrune capture: reporting failure") != std::string::npos) << app.logText();
}

TEST_F(KestruneRecordingTest, KeptApartTheTwoSoundsStayOnTwoTracks)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_NO_FATAL_FAILURE(launchWithBothSoundsKeptApart(server));
    ASSERT_TRUE(recordRegion({200, 200}, {520, 440})) << app.logText();
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone open"))) << app.logText();
    QThread::msleep(1500);
    ASSERT_TRUE(clickStop());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 20000)) << app.logText();
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(probe(files.at(0)).count(QStringLiteral("audio")), 2);
    EXPECT_TRUE(app.logText().find("Kestrune recording: mixed ") == std::string::npos) << app.logText();
    EXPECT_TRUE(hiddenFiles().isEmpty());
}

TEST_F(KestruneRecordingTest, TheGifChordRecordsAChangingRegionIntoALoopingGif)
{
    TestWindow window({.geometry = QRect(300, 300, 320, 240), .rgb = 0x2060c0});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(launch({}, nullptr)) << app.logText();
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+6"}) && app.waitForOverlay());
    QElapsedTimer sinceDrag;
    sinceDrag.start();
    ASSERT_TRUE(xdotool(drag({300, 300}, {619, 539})) && app.waitForLine(QStringLiteral("Kestrune recording: stream started")))
        << app.logText();
    QElapsedTimer filming;
    filming.start();
    for (int step = 0; filming.elapsed() < 3000; ++step) {
        ASSERT_TRUE(window.setColor(step % 2 == 0 ? 0xc04020 : 0x20c040));
        QThread::msleep(60);
    }
    ASSERT_TRUE(clickStop());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: stop (plate)"), 1, 20000)) << app.logText();
    const qint64 stopSeen = sinceDrag.elapsed() / 10;
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 60000)) << app.logText();
    EXPECT_TRUE(app.logText().find("Kestrune recording: making the GIF at 15 fps") != std::string::npos) << app.logText();
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1) << app.logText();
    EXPECT_TRUE(files.at(0).endsWith(QStringLiteral(".gif")));
    EXPECT_TRUE(hiddenFiles().isEmpty()) << "the hidden movie is gone";
    QProcess info;
    info.start(QStringLiteral("gifsicle"), {"--info", files.at(0)});
    ASSERT_TRUE(info.waitForFinished(20000));
    const QString text = QString::fromLocal8Bit(info.readAllStandardOutput());
    EXPECT_TRUE(text.contains(QStringLiteral("loop forever"))) << text.toStdString();
    qint64 centiseconds = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(QStringLiteral("delay "));
        if (at >= 0) {
            centiseconds += qRound(line.mid(at + 6).section(QLatin1Char('s'), 0, 0).toDouble() * 100);
        }
    }
    // The frames' delays add up to the time filmed: about the three seconds before the stop click
    // (less the first frame's wait), and no more than until this test saw the stop (a busy machine
    // handles the click late), give or take one frame at 15 frames a second.
    EXPECT_GE(centiseconds, 280) << text.toStdString();
    EXPECT_LE(centiseconds, stopSeen + 7) << text.toStdString();
}

TEST_F(KestruneRecordingTest, AMovieCutShortByAKillDecodesUpToItsLastWholeSecond)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(launch({}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {600, 500})) << app.logText();
    // Killed while the writer is at work, once the movie holds two seconds.
    const double written = waitUntilTheMovieHolds(2.0);
    ::kill(pid_t(app.process().processId()), SIGKILL);
    ASSERT_TRUE(app.process().waitForFinished(5000));
    ASSERT_GE(written, 2.0) << app.logText();
    const QStringList hidden = hiddenFiles();
    ASSERT_EQ(hidden.size(), 1);
    const QString movie = QDir(app.desktop()).filePath(hidden.at(0));
    EXPECT_EQ(decodeErrors(movie), QString());
    const Probe probed = probe(movie);
    ASSERT_TRUE(probed.ok);
    EXPECT_GE(probed.duration, 1.9);
}

TEST_F(KestruneRecordingTest, ARecordingCutByAKillIsPublishedAtTheNextStart)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(launch({}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {600, 500})) << app.logText();
    // Killed three seconds in: once the movie holds three seconds.
    const double written = waitUntilTheMovieHolds(2.9);
    ::kill(pid_t(app.process().processId()), SIGKILL);
    ASSERT_TRUE(app.process().waitForFinished(5000));
    ASSERT_GE(written, 2.9) << app.logText();
    ASSERT_EQ(hiddenFiles().size(), 1);
    ASSERT_TRUE(app.desktopFiles().isEmpty());

    ASSERT_TRUE(app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed 0 leftover temporary file(s)"), 2)) << app.logText();
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1) << app.logText();
    const QString name = QFileInfo(files.at(0)).fileName();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Kestrune Recording \\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d recovered\\.mov$"))
                    .match(name)
                    .hasMatch())
        << name.toStdString();
    EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune recording: recovered ")),
              QStringList{QStringLiteral("Kestrune recording: recovered ") + name});
    EXPECT_TRUE(hiddenFiles().isEmpty()) << hiddenFiles().join(", ").toStdString();
    EXPECT_EQ(decodeErrors(files.at(0)), QString());
    const Probe probed = probe(files.at(0));
    ASSERT_TRUE(probed.ok);
    EXPECT_EQ(probed.count(QStringLiteral("video")), 1);
    // Every whole second in the file when it was killed, and at most the one it was writing then.
    EXPECT_GE(probed.duration, 2.9);
    EXPECT_LE(probed.duration, written + 1.1);
}

TEST_F(KestruneRecordingTest, ACaptureFolderThatRefusesPutsTheMovieOnTheDesktopAndTheAlertFollowsTheReceipt)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    // A folder that takes no new file, whoever runs the test.
    ASSERT_TRUE(launch({{"captureDirectoryBookmark", "/proc/sys"}}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {520, 440})) << app.logText();
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: chosen folder refused the write ("))) << app.logText();
    QThread::msleep(1000);
    ASSERT_TRUE(clickStop());
    const QString alert = QStringLiteral("Kestrune capture: reporting failure, The screen recording was saved to your Desktop");
    ASSERT_TRUE(app.waitForLine(alert, 1, 20000)) << app.logText();
    const QStringList lines = app.lines();
    const auto saved = std::find_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Kestrune recording: saved "));
    });
    ASSERT_NE(saved, lines.end());
    EXPECT_LT(saved - lines.begin(), lines.indexOf(alert)) << "the receipt first, then the alert";
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(saved->contains(files.at(0))) << app.logText();
    EXPECT_TRUE(hiddenFiles().isEmpty());
}

TEST_F(KestruneRecordingTest, AFilmedWindowClosedMidwayEndsTheRecordingEarlyAndKeepsWhatWasFilmed)
{
    auto window = std::make_unique<TestWindow>(TestWindow::Setup{.geometry = QRect(300, 300, 400, 300), .rgb = 0x30a030});
    ASSERT_NE(window->id(), 0u);
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(launch({}, &server)) << app.logText();
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+5"}) && app.waitForOverlay());
    // A click without a drag picks the window under the pointer.
    ASSERT_TRUE(xdotool({"mousemove", "500", "450", "click", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: stream started"))) << app.logText();
    EXPECT_TRUE(app.logText().find(", window ") != std::string::npos) << app.logText();
    QThread::msleep(1500);
    window.reset();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, The screen recording ended early"), 1,
                                20000))
        << app.logText();
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1);
    const Probe movie = probe(files.at(0));
    ASSERT_TRUE(movie.ok);
    EXPECT_GT(movie.duration, 1.0);
}

TEST_F(KestruneRecordingTest, WithoutASoundServerTheMovieHasNoSoundATakenNameGetsTwoAndTheChordStops)
{
    ASSERT_TRUE(launch({{"recordsMicrophone", true}, {"recordsComputerAudio", true}, {"captureNameTemplate", "Take {kind}"}},
                       nullptr))
        << app.logText();
    for (int take = 1; take <= 2; ++take) {
        ASSERT_TRUE(recordRegion({200, 200}, {520, 440}, take)) << app.logText();
        QThread::msleep(1200);
        // The plate stops the first take; the record chord, as the tray card's row, the second.
        ASSERT_TRUE(take == 1 ? clickStop() : xdotool({"key", "ctrl+shift+5"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved "), take, 20000)) << app.logText();
        // The receipt stays a moment; the next recording waits until it has gone.
        QThread::msleep(1800);
    }
    EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune recording: stop (plate)")).size(), 1) << app.logText();
    EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune recording: stop (")).size(), 2) << app.logText();
    EXPECT_TRUE(app.logText().find("Kestrune recording: recording without the microphone, ") != std::string::npos);
    EXPECT_TRUE(app.logText().find("Kestrune recording: the computer's audio could not be started") != std::string::npos);
    ASSERT_TRUE(QFileInfo::exists(QDir(app.desktop()).filePath(QStringLiteral("Take Recording.mov")))) << app.logText();
    const QString second = QDir(app.desktop()).filePath(QStringLiteral("Take Recording 2.mov"));
    ASSERT_TRUE(QFileInfo::exists(second));
    const Probe movie = probe(second);
    ASSERT_TRUE(movie.ok);
    EXPECT_EQ(movie.count(QStringLiteral("video")), 1);
    EXPECT_EQ(movie.count(QStringLiteral("audio")), 0);
}

TEST_F(KestruneRecordingTest, TheTrimWindowCutsTheMovieInPlaceToWhereTheEndHandleWasDragged)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    TestWindow window({.geometry = QRect(200, 200, 400, 300), .rgb = 0x2060c0});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(launch({{"opensTrimAfterRecording", true}}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {599, 499})) << app.logText();
    QThread::msleep(2500);
    ASSERT_TRUE(clickStop());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 20000)) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune trim: opening Kestrune Recording "))) << app.logText();
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1);
    const Probe before = probe(files.at(0));
    ASSERT_TRUE(before.ok);

    // The window is titled by the file; its handles show once the movie can be trimmed.
    QLine band;
    QElapsedTimer waiting;
    waiting.start();
    while (waiting.elapsed() < 10000 && band.dx() <= 200) {
        app.drain(200);
        if (const auto trim = windowGeometry(QFileInfo(files.at(0)).fileName())) {
            band = trimBand(screenshot(m_scratch.path()), *trim);
        }
    }
    ASSERT_GT(band.dx(), 200) << app.logText();
    // The end handle stands just right of the stretch: its first accent run there, a few rows down.
    const QImage shot = screenshot(m_scratch.path());
    const int y = band.y1() + 5;
    int handleLeft = band.x2() - 4;
    while (handleLeft < shot.width() && !accentPixel(shot.pixel(handleLeft, y))) {
        ++handleLeft;
    }
    int handleRight = handleLeft;
    while (handleRight + 1 < shot.width() && accentPixel(shot.pixel(handleRight + 1, y))) {
        ++handleRight;
    }
    ASSERT_LT(handleRight - handleLeft, 20) << handleLeft << "-" << handleRight;
    const int endGrip = (handleLeft + handleRight) / 2;
    // Dragged by its grip, which sits beside the time it marks.
    const int middle = (band.x1() + band.x2()) / 2 + (endGrip - band.x2());
    ASSERT_TRUE(xdotool(drag({endGrip, y}, {middle, y})));
    app.drain(300);
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune trim: wrote "), 1, 20000)) << app.logText();
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune trim: trimmed to ") + QFileInfo(files.at(0)).fileName()));

    EXPECT_EQ(app.desktopFiles(), files) << "rewritten in place";
    EXPECT_TRUE(hiddenFiles().isEmpty());
    const Probe after = probe(files.at(0));
    ASSERT_TRUE(after.ok);
    EXPECT_NEAR(after.duration, before.duration / 2, 0.15) << before.duration << " -> " << after.duration;
    // It ends on a whole frame of the 60 a second it was filmed at.
    const double frames = after.duration * 60;
    EXPECT_NEAR(frames, std::round(frames), 0.05) << after.duration;
    EXPECT_EQ(decodeErrors(files.at(0)), QString());
    const QStringList trashed = QDir(app.home() + QStringLiteral("/.local/share/Trash/files")).entryList(QDir::Files);
    EXPECT_EQ(trashed, QStringList{QFileInfo(files.at(0)).fileName()}) << "the original is in the Trash";
    EXPECT_TRUE(app.logText().find("Kestrune capture: reporting failure") == std::string::npos) << app.logText();
    // Kestrune carries on after the window has gone: the chord brings the overlay up again.
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+5"}));
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "), 2)) << app.logText();
    EXPECT_EQ(app.process().state(), QProcess::Running);
    xdotool({"key", "Escape"});
}

TEST_F(KestruneRecordingTest, SigtermWhileFilmingSavesTheMovieThenExits)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(launch({}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {520, 440})) << app.logText();
    QThread::msleep(1500);
    ::kill(pid_t(app.process().processId()), SIGTERM);
    ASSERT_TRUE(app.process().waitForFinished(20000)) << app.logText();
    app.drain(0);
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0);
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1) << app.logText();
    EXPECT_TRUE(files.at(0).endsWith(QStringLiteral(".mov")));
    EXPECT_TRUE(hiddenFiles().isEmpty());
    EXPECT_EQ(decodeErrors(files.at(0)), QString());
    const Probe movie = probe(files.at(0));
    ASSERT_TRUE(movie.ok);
    EXPECT_GT(movie.duration, 1.0);
}

TEST_F(KestruneRecordingTest, AStopWhileTheSoundServerIsFrozenSavesTheMovieWithinSecondsAndNothingBreaksWhenItThaws)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(server.pactl({"load-module", "module-sine", "sink=kestrune_test_null", "frequency=440"}));
    ASSERT_TRUE(launch({{"recordsComputerAudio", true}}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {520, 440})) << app.logText();
    app.drain(1500);
    ASSERT_TRUE(server.freeze());
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+5"}));
    // Saved within three seconds of the stop while the server stays frozen: the sound gets one
    // second, the rest is silence.
    const bool saved = app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 3000);
    server.thaw();
    ASSERT_TRUE(saved) << app.logText();
    EXPECT_TRUE(app.logText().find("Kestrune recording: the sound server did not answer") != std::string::npos)
        << app.logText();
    // The server answers again: nothing late from it breaks the application.
    app.drain(1500);
    ASSERT_EQ(app.process().state(), QProcess::Running) << app.logText();
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1) << app.logText();
    const Probe movie = probe(files.at(0));
    ASSERT_TRUE(movie.ok);
    ASSERT_EQ(movie.count(QStringLiteral("audio")), 1);
    for (const QJsonValue& stream : movie.streams) {
        EXPECT_NEAR(stream.toObject().value(QStringLiteral("duration")).toString().toDouble(), movie.duration, 0.05)
            << "the sound is padded to the picture's length";
    }
    ::kill(pid_t(app.process().processId()), SIGTERM);
    ASSERT_TRUE(app.process().waitForFinished(20000)) << app.logText();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit) << app.logText();
}

// The sound server stopped (SIGSTOP) before the record chord: the picture is filmed from the
// start all the same, a stop a second and a half later keeps a movie that plays, and each sound
// asked for has a track of the picture's length (silence, since the server never answered); the
// log says that the sound never joined. The plate counts what was filmed.
TEST_F(KestruneRecordingTest, WithTheSoundServerStoppedAtTheStartThePictureIsFilmedAtOnceAndAStopKeepsAPlayableMovie)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_NO_FATAL_FAILURE(launchWithBothSoundsKeptApart(server));
    ASSERT_TRUE(server.freeze());
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+5"}) && app.waitForOverlay()) << app.logText();
    QElapsedTimer sinceDrag;
    sinceDrag.start();
    const bool filming = xdotool(drag({200, 200}, {520, 440}))
        && app.waitForLine(QStringLiteral("Kestrune recording: stream started"), 1, 15000);
    const qint64 filmingAfter = sinceDrag.elapsed();
    if (!filming) {
        server.thaw();
    }
    ASSERT_TRUE(filming) << app.logText();
    // The picture starts on time; the microphone and the computer's sound were each waited for
    // only a moment (before, 3 to 8 seconds went by unfilmed while the plate counted).
    EXPECT_LT(filmingAfter, KestruneTest::deadline(1500)) << app.logText();
    app.drain(1500);
    const bool stopped = clickStop() && app.waitForLine(QStringLiteral("Kestrune recording: stop (plate)"), 1, 5000);
    const double stopSeen = sinceDrag.elapsed() / 1000.0;
    const bool saved = stopped && app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 10000);
    server.thaw();
    ASSERT_TRUE(saved) << app.logText();
    for (const char* line : {"Kestrune recording: the microphone never joined: the sound server did not answer before the "
                             "stop; its track is silence",
                             "Kestrune recording: the computer's audio never joined: the sound server did not answer "
                             "before the stop; its track is silence"}) {
        EXPECT_TRUE(app.logText().find(line) != std::string::npos) << line << "\n" << app.logText();
    }
    const auto [file, movie] = expectOneCleanMovie();
    ASSERT_TRUE(movie.ok) << app.logText();
    // Filmed from the stream's start to the stop: the first picture came at the start.
    EXPECT_GE(movie.duration, stopSeen - filmingAfter / 1000.0 - 0.3) << app.logText();
    EXPECT_LE(movie.duration, stopSeen + 0.05);
    ASSERT_EQ(movie.count(QStringLiteral("video")), 1);
    ASSERT_EQ(movie.count(QStringLiteral("audio")), 2) << "a track for each sound, kept apart";
    for (const QJsonValue& stream : movie.streams) {
        EXPECT_NEAR(stream.toObject().value(QStringLiteral("duration")).toString().toDouble(), movie.duration, 0.05)
            << "every track spans the picture";
    }
    EXPECT_LT(tonePower(file, 330), 1e-6) << "the microphone never joined: silence";
    // The server answers again: nothing late from it breaks the application, and it ends.
    app.drain(1000);
    ASSERT_EQ(app.process().state(), QProcess::Running) << app.logText();
    ::kill(pid_t(app.process().processId()), SIGTERM);
    ASSERT_TRUE(app.process().waitForFinished(20000)) << app.logText();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit) << app.logText();
}

// The sound server stops (SIGSTOP) once the overlay is up, with a chosen microphone stored: the
// drag that starts the recording puts the plate up at once (the interface does not wait for the
// server's listing), and once the server answers again the chosen microphone joins the recording.
TEST_F(KestruneRecordingTest, ASoundServerStoppedBeforeTheDragLeavesTheStartAnsweringAndTheChosenMicrophoneJoinsLater)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=kestrune_test_mic", "frequency=330"}));
    // The default input is another, silent one: only the chosen microphone hears the tone.
    ASSERT_TRUE(server.pactl({"load-module", "module-null-source", "source_name=kestrune_test_quiet"}));
    ASSERT_TRUE(server.pactl({"set-default-source", "kestrune_test_quiet"}));
    ASSERT_TRUE(launch({{"recordsMicrophone", true}, {"microphoneDeviceID", "kestrune_test_mic"}}, &server))
        << app.logText();
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+5"}) && app.waitForLine(QStringLiteral("Kestrune overlay: cover ")))
        << app.logText();
    app.drain(600);
    ASSERT_TRUE(server.freeze());
    const bool dragged = xdotool(drag({200, 200}, {520, 440}));
    QElapsedTimer sinceRelease;
    sinceRelease.start();
    const bool up = dragged && app.waitForLine(QStringLiteral("Kestrune recording: HUD up"), 1, 5000);
    const qint64 upAfter = sinceRelease.elapsed();
    const bool filming = up && app.waitForLine(QStringLiteral("Kestrune recording: stream started"), 1, 15000);
    server.thaw();
    ASSERT_TRUE(filming) << app.logText();
    // Before, the start asked the stopped server for its microphones on the interface thread and
    // waited a second for it before the plate came up.
    EXPECT_LT(upAfter, KestruneTest::deadline(400)) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune recording: sound microphone kestrune_test_mic")))
        << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone open"), 1, 10000)) << app.logText();
    app.drain(1000);
    ASSERT_TRUE(clickStop() && app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 10000)) << app.logText();
    const auto [file, movie] = expectOneCleanMovie();
    ASSERT_TRUE(movie.ok) << app.logText();
    ASSERT_EQ(movie.count(QStringLiteral("audio")), 1) << app.logText();
    // The chosen microphone was heard, far above a frequency it does not play.
    const double chosen = tonePower(file, 330);
    const double neither = tonePower(file, 1234);
    EXPECT_GT(chosen, 100 * neither) << chosen << " vs " << neither;
}

// The end of a session after a recording with the computer's sound, in its order: the X server
// goes, then the sound server, then SIGTERM comes, while the receipt is still up. Over and over,
// kestrune ends without a crash.
TEST(KestruneSessionEndTest, AfterARecordingWithSoundTheEndOfTheSessionNeverCrashesIt)
{
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        KestruneTest::BareDisplay display;
        ASSERT_FALSE(display.name().isEmpty()) << "Xvfb did not start";
        KestruneTest::PrivateSoundServer server;
        ASSERT_TRUE(server.ready()) << server.output().toStdString();
        ASSERT_TRUE(server.pactl({"load-module", "module-sine", "sink=kestrune_test_null", "frequency=440"}));
        KestruneTest::KestruneProcess app;
        app.setDisplay(display.name());
        app.setEnvironment(QStringLiteral("PULSE_SERVER"), server.server());
        QDir().mkpath(QFileInfo(app.settingsPath()).path());
        QFile settings(app.settingsPath());
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{"recordsComputerAudio", true}}).toJson());
        settings.close();
        ASSERT_TRUE(app.start()) << app.logText();
        ASSERT_TRUE(display.xdotool({"key", "ctrl+shift+5"}));
        ASSERT_TRUE(app.waitForOverlay()) << app.logText();
        ASSERT_TRUE(display.xdotool(drag({100, 100}, {400, 300})));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: stream started"))) << app.logText();
        app.drain(1000);
        ASSERT_TRUE(display.xdotool({"key", "ctrl+shift+5"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 20000)) << app.logText();

        display.close();
        server.kill();
        ::kill(pid_t(app.process().processId()), SIGTERM);
        ASSERT_TRUE(app.process().waitForFinished(20000)) << app.logText();
        app.drain(0);
        EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit) << "crashed: " << app.logText();
    }
}

// A GIF recording of a large region whose content changes every frame, stopped by the plate; the
// conversion takes long enough to be caught.
class KestruneGifConversionTest : public KestruneRecordingTest {
protected:
    bool recordGifUntilConverting()
    {
        window = std::make_unique<TestWindow>(TestWindow::Setup{.geometry = QRect(100, 100, 1700, 900), .rgb = 0x2060c0});
        if (window->id() == 0 || !launch({}, nullptr)) {
            return false;
        }
        if (!xdotool({"key", "ctrl+shift+6"}) || !app.waitForOverlay()) {
            return false;
        }
        if (!xdotool(drag({100, 100}, {1799, 999})) || !app.waitForLine(QStringLiteral("Kestrune recording: stream started"))) {
            return false;
        }
        QElapsedTimer filming;
        filming.start();
        for (int step = 0; filming.elapsed() < 2500; ++step) {
            window->setColor(step % 2 == 0 ? 0xc04020 : 0x20c040);
            QThread::msleep(60);
        }
        return clickStop() && app.waitForLine(QStringLiteral("Kestrune recording: making the GIF at "), 1, 20000);
    }

    QStringList desktopFilesEnding(const QString& extension) const
    {
        return app.desktopFiles().filter(QRegularExpression(QRegularExpression::escape(extension) + QStringLiteral("$")));
    }

    std::unique_ptr<TestWindow> window;
};

TEST_F(KestruneGifConversionTest, AClickOnThePlateCancelsTheGifAndSavesTheMovie)
{
    ASSERT_TRUE(recordGifUntilConverting()) << app.logText();
    ASSERT_TRUE(clickStop());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 30000)) << app.logText();
    EXPECT_TRUE(app.logText().find("Kestrune recording: GIF cancelled (plate)") != std::string::npos) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, The GIF could not be made"))) << app.logText();
    EXPECT_EQ(desktopFilesEnding(QStringLiteral(".mov")).size(), 1) << app.logText();
    EXPECT_TRUE(desktopFilesEnding(QStringLiteral(".gif")).isEmpty());
    EXPECT_TRUE(hiddenFiles().isEmpty()) << hiddenFiles().join(' ').toStdString();
}

TEST_F(KestruneGifConversionTest, SigtermWhileConvertingSavesTheMovieWithoutAGifOrAnAlert)
{
    ASSERT_TRUE(recordGifUntilConverting()) << app.logText();
    ::kill(pid_t(app.process().processId()), SIGTERM);
    ASSERT_TRUE(app.process().waitForFinished(30000)) << app.logText();
    app.drain(0);
    EXPECT_EQ(app.process().exitCode(), 0);
    const QStringList movies = desktopFilesEnding(QStringLiteral(".mov"));
    ASSERT_EQ(movies.size(), 1) << app.logText();
    EXPECT_EQ(decodeErrors(movies.at(0)), QString());
    EXPECT_TRUE(desktopFilesEnding(QStringLiteral(".gif")).isEmpty());
    EXPECT_TRUE(hiddenFiles().isEmpty()) << hiddenFiles().join(' ').toStdString();
    EXPECT_TRUE(app.logText().find("Kestrune capture: reporting failure") == std::string::npos) << app.logText();
}

// A kill at each step after filming, then a start: the next start leaves one visible movie that
// plays, and no hidden file. Each step is held (kestrune_holds) so that the kill lands in it.
struct KillStep {
    const char* stage; // where the recording is held when killed; "filming": no hold
    bool gif;
    bool bothSounds;
    int soundTracks; // in the movie that comes back
};

class KestruneKilledRecordingTest : public KestruneRecordingTest, public testing::WithParamInterface<KillStep> {
};

TEST_P(KestruneKilledRecordingTest, TheNextStartLeavesOneVisiblePlayableMovieAndNoHiddenFile)
{
    const KillStep step = GetParam();
    const QString stage = QString::fromLatin1(step.stage);
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    if (step.bothSounds) {
        ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=kestrune_test_mic", "frequency=330"}));
        ASSERT_TRUE(server.pactl({"set-default-source", "kestrune_test_mic"}));
        ASSERT_TRUE(server.pactl({"load-module", "module-sine", "sink=kestrune_test_null", "frequency=440"}));
    }
    const QString hold = m_scratch.filePath(QStringLiteral("hold"));
    QFile(hold).open(QIODevice::WriteOnly);
    app.setExecutable(QStringLiteral(KESTRUNE_HOLDS));
    app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_RECORDING"), hold);
    app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_RECORDING_STAGE"), stage);
    const QJsonObject settings = step.bothSounds ? QJsonObject{{"recordsMicrophone", true}, {"recordsComputerAudio", true}}
                                                 : QJsonObject{};
    ASSERT_TRUE(launch(settings, &server)) << app.logText();
    if (step.gif) {
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+6"}) && app.waitForOverlay());
        ASSERT_TRUE(xdotool(drag({200, 200}, {600, 500})) && app.waitForLine(QStringLiteral("Kestrune recording: stream started")))
            << app.logText();
    } else {
        ASSERT_TRUE(recordRegion({200, 200}, {600, 500})) << app.logText();
    }
    ASSERT_GE(waitUntilTheMovieHolds(1.5), 1.5) << app.logText();
    if (stage != QLatin1String("filming")) {
        ASSERT_TRUE(clickStop());
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: held at %1 by the test hold file").arg(stage), 1, 30000))
            << app.logText();
    }
    const QStringList left = hiddenFiles();
    ::kill(pid_t(app.process().processId()), SIGKILL);
    ASSERT_TRUE(app.process().waitForFinished(5000));
    ASSERT_FALSE(left.isEmpty());

    QFile::remove(hold);
    ASSERT_TRUE(app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed "), 2)) << app.logText();
    if (stage == QLatin1String("filed")) {
        // Killed with the GIF filed and its movie not yet removed: the GIF was delivered, so the
        // movie it was made from must not come back beside it.
        const QStringList files = app.desktopFiles();
        ASSERT_EQ(files.size(), 1) << files.join(", ").toStdString() << "\nleft by the kill: " << left.join(", ").toStdString();
        EXPECT_TRUE(files.at(0).endsWith(QStringLiteral(".gif"))) << files.at(0).toStdString();
        EXPECT_TRUE(hiddenFiles().isEmpty()) << hiddenFiles().join(", ").toStdString();
        EXPECT_EQ(decodeErrors(files.at(0)).toStdString(), std::string());
        return;
    }
    const auto [movie, probed] = expectOneCleanMovie();
    ASSERT_FALSE(movie.isEmpty()) << "left by the kill: " << left.join(", ").toStdString();
    EXPECT_TRUE(movie.endsWith(QStringLiteral(" recovered.mov"))) << movie.toStdString();
    ASSERT_TRUE(probed.ok);
    EXPECT_EQ(probed.count(QStringLiteral("video")), 1);
    EXPECT_EQ(probed.count(QStringLiteral("audio")), step.soundTracks);
    EXPECT_GE(probed.duration, 0.9);
}

INSTANTIATE_TEST_SUITE_P(EachStep, KestruneKilledRecordingTest,
                         testing::Values(KillStep{"filming", false, false, 0}, KillStep{"finishing", false, false, 0},
                                         KillStep{"mixing", false, true, 2}, KillStep{"publishing", false, true, 1},
                                         KillStep{"converting", true, false, 0}, KillStep{"publishing", true, false, 0},
                                         KillStep{"filed", true, false, 0}),
                         [](const testing::TestParamInfo<KillStep>& step) {
                             return std::string(step.param.stage) + (step.param.gif ? "AGif" : step.param.bothSounds ? "AMixedMovie" : "AMovie");
                         });

// A window of moving noise, which no encoder can make small: a recording of it fills a small
// folder within seconds.
class NoiseWindow {
public:
    explicit NoiseWindow(QRect geometry)
    {
        m_player.start(QStringLiteral("ffplay"),
                       {"-v", "error", "-an", "-noborder", "-left", QString::number(geometry.x()), "-top",
                        QString::number(geometry.y()), "-f", "lavfi", "-i",
                        QStringLiteral("nullsrc=s=%1x%2:r=30,geq=random(1)*255:random(2)*255:random(3)*255")
                            .arg(geometry.width())
                            .arg(geometry.height())});
    }
    ~NoiseWindow()
    {
        m_player.kill();
        m_player.waitForFinished(5000);
    }
    bool started() { return m_player.waitForStarted(5000); }

private:
    QProcess m_player;
};

TEST_F(KestruneRecordingTest, AFullDesktopEndsTheRecordingWithAVisibleMovieAndTheApplicationStillAnswersAndQuits)
{
    const KestruneTest::SmallFileSystem small(app.desktop(), "3m");
    if (!small.mounted()) {
        ASSERT_TRUE(small.refusedByTheMachine()) << "the small file system could not be mounted: " << small.error().toStdString();
        GTEST_SKIP() << "mounting a small tmpfs needs root or CAP_SYS_ADMIN, refused here: " << small.error().toStdString();
    }
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    NoiseWindow noise(QRect(200, 200, 640, 480));
    ASSERT_TRUE(noise.started());
    QThread::msleep(1000);
    ASSERT_TRUE(launch({}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {839, 679})) << app.logText();
    const QString alert = QStringLiteral("Kestrune capture: reporting failure, The screen recording could not be finished");
    ASSERT_TRUE(app.waitForLine(alert, 1, 60000)) << app.logText();
    EXPECT_TRUE(app.logText().find("No space left on device") != std::string::npos) << app.logText();
    EXPECT_TRUE(answersAfterTheAlert(2)) << app.logText();
    QElapsedTimer quitting;
    quitting.start();
    ::kill(pid_t(app.process().processId()), SIGTERM);
    ASSERT_TRUE(app.process().waitForFinished(15000)) << "the application did not quit: " << app.logText();
    app.drain(0);
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0);
    std::fprintf(stderr, "quit in %lld ms\n", static_cast<long long>(quitting.elapsed()));

    // What was filmed before the Desktop filled is a visible movie that plays.
    const auto [movie, probed] = expectOneCleanMovie();
    EXPECT_TRUE(QFileInfo(movie).fileName().startsWith(QStringLiteral("Kestrune Recording "))) << movie.toStdString();
    ASSERT_TRUE(probed.ok);
    EXPECT_GE(probed.duration, 0.9);
}

TEST_F(KestruneRecordingTest, ADesktopDeletedWhileRecordingIsMadeAgainWithTheWholeMovieInIt)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(launch({}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {600, 500})) << app.logText();
    ASSERT_GE(waitUntilTheMovieHolds(1.0), 1.0) << app.logText();
    ASSERT_TRUE(QDir(app.desktop()).removeRecursively());
    QThread::msleep(2000);
    ASSERT_TRUE(clickStop());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved "), 1, 20000)) << app.logText();
    EXPECT_TRUE(app.logText().find("Kestrune recording: the movie's folder went while recording; the movie was written out again at ")
                != std::string::npos)
        << app.logText();
    const Probe probed = expectOneCleanMovie().second;
    ASSERT_TRUE(probed.ok);
    // Filmed before and after the folder went: the whole recording.
    EXPECT_GE(probed.duration, 2.9);
    EXPECT_TRUE(app.logText().find("Kestrune capture: reporting failure") == std::string::npos) << app.logText();
}

// A recording filed in a folder of the user's choice while the Desktop has stopped answering (a
// folder inside a stopped FUSE mount): naming the folders for the receipt waits on the pool, not
// on the interface thread, which meanwhile answers a chord (the recording still holds the gate);
// once the Desktop answers, the receipt names the chosen folder.
TEST_F(KestruneRecordingTest, ARecordingFiledElsewhereWhileTheDesktopStopsAnsweringLeavesTheInterfaceAnswering)
{
    // The Desktop is a folder inside the mount (reached through a link), as on a network home.
    const QString mount = m_scratch.filePath(QStringLiteral("mount"));
    KestruneTest::StoppableFileSystem desktop(m_scratch.filePath(QStringLiteral("served")), mount);
    KESTRUNE_SKIP_WITHOUT_FUSE(desktop);
    ASSERT_TRUE(desktop.failure().isEmpty()) << desktop.failure().toStdString();
    ASSERT_TRUE(QDir().mkpath(mount + QStringLiteral("/Desktop")) && QDir().mkpath(app.home()));
    ASSERT_TRUE(QFile::link(mount + QStringLiteral("/Desktop"), app.desktop()));
    const QString chosen = m_scratch.filePath(QStringLiteral("Movies"));
    ASSERT_TRUE(QDir().mkpath(chosen));
    ASSERT_TRUE(launch({{"captureDirectoryBookmark", chosen}}, nullptr)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {520, 440})) << app.logText();
    app.drain(1500);
    // From here the test itself must not look into the Desktop. What the kernel keeps of it
    // expires meanwhile.
    ASSERT_TRUE(desktop.stop());
    app.drain(2500);
    const bool finished =
        clickStop() && app.waitForLine(QStringLiteral("Kestrune recording: the movie finished"), 1, 10000);
    app.drain(1000);
    // Before, the interface thread named the Desktop right after the movie was filed and waited.
    const bool answered = finished && xdotool({"key", "ctrl+shift+2"})
        && app.waitForLine(QStringLiteral("Kestrune capture: gate busy, ignored"), 1, 3000);
    desktop.resume();
    ASSERT_TRUE(finished) << app.logText();
    EXPECT_TRUE(answered) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: saved ") + chosen, 1, 10000)) << app.logText();
    const QStringList movies = QDir(chosen).entryList({QStringLiteral("*.mov")}, QDir::Files);
    ASSERT_EQ(movies.size(), 1) << app.logText();
    EXPECT_TRUE(probe(QDir(chosen).filePath(movies.at(0))).ok) << app.logText();
}

// A recording started while its folder does not answer: the folder chosen in Settings, or the
// Desktop where none is chosen, on a FUSE mount whose server is stopped. Which folder takes the
// movie, and how the alert names it, is worked out on the pool: the interface turns a chord away
// while the start waits, the failure is told once the wait for the folders gives up, naming the
// folder, and then the application answers a chord and quits within seconds.
class KestruneSilentFolderAtTheStartTest : public KestruneRecordingTest, public testing::WithParamInterface<bool> {
};

TEST_P(KestruneSilentFolderAtTheStartTest, TheStartIsToldNotWaitedOnAndTheApplicationAnswers)
{
    const bool chosenInSettings = GetParam();
    const QString folder = chosenInSettings ? m_scratch.filePath(QStringLiteral("Movies")) : app.desktop();
    KestruneTest::StoppableFileSystem mount(m_scratch.filePath(QStringLiteral("served")), folder);
    KESTRUNE_SKIP_WITHOUT_FUSE(mount);
    ASSERT_TRUE(mount.failure().isEmpty()) << mount.failure().toStdString();
    QJsonObject settings;
    if (chosenInSettings) {
        settings.insert(QStringLiteral("captureDirectoryBookmark"), folder);
    }
    ASSERT_TRUE(launch(settings, nullptr)) << app.logText();
    // The start-up sweep looks into the folder too: it is done before the server stops.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed "))) << app.logText();
    // From here the test itself must not look into the folder. What the kernel keeps of it
    // expires meanwhile.
    ASSERT_TRUE(mount.stop());
    app.drain(2000);
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+5"}) && app.waitForOverlay()) << app.logText();
    ASSERT_TRUE(xdotool(drag({200, 200}, {520, 440})));
    QElapsedTimer sinceDrag;
    sinceDrag.start();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: HUD up"))) << app.logText();
    app.drain(1000);
    // The start holds the gate while it waits for the folder: turning a chord away takes an
    // interface that answers.
    const bool answered =
        xdotool({"key", "ctrl+shift+2"}) && app.waitForLine(QStringLiteral("Kestrune capture: gate busy, ignored"), 1, 3000);
    const QString phrase = chosenInSettings ? QStringLiteral("your Movies folder") : QStringLiteral("your Desktop");
    const bool told = app.waitForLine(QStringLiteral("Kestrune recording: failed, the recording could not be written to ")
                                          + phrase + QStringLiteral(": the folder did not answer"),
                                      1, KestruneTest::deadline(15000))
        && app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, The screen recording could not be saved"));
    std::fprintf(stderr, "the failure was told %lld ms after the drag\n", static_cast<long long>(sinceDrag.elapsed()));
    EXPECT_TRUE(answered) << app.logText();
    ASSERT_TRUE(told) << app.logText();

    EXPECT_TRUE(answersAfterTheAlert(2)) << app.logText();
    app.drain(300);
    const std::optional<qint64> took = endBySigterm(mount);
    ASSERT_TRUE(took) << "kestrune still runs 20 s after SIGTERM: " << app.logText();
    app.drain(0);
    EXPECT_LE(*took, KestruneTest::deadline(5000)) << app.logText();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    // Nothing was filmed, and nothing is left in the folder.
    const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_TRUE(left.isEmpty()) << left.join(QStringLiteral(", ")).toStdString() << app.logText();
}

INSTANTIATE_TEST_SUITE_P(ChosenOrDesktop, KestruneSilentFolderAtTheStartTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& chosen) {
                             return chosen.param ? std::string("FolderChosenInSettings") : std::string("Desktop");
                         });

TEST_F(KestruneRecordingTest, SigtermEndsTheApplicationWithinSecondsWhenTheMoviesFolderStopsAnswering)
{
    KestruneTest::StoppableFileSystem folder(m_scratch.filePath(QStringLiteral("served")), app.desktop());
    KESTRUNE_SKIP_WITHOUT_FUSE(folder);
    ASSERT_TRUE(folder.failure().isEmpty()) << folder.failure().toStdString();
    KestruneTest::PrivateSoundServer server;
    double written = 0;
    ASSERT_NO_FATAL_FAILURE(filmASecondThenStop(folder, server, written));
    app.drain(1500);
    const std::optional<qint64> took = endBySigterm(folder);
    ASSERT_TRUE(took) << "kestrune still runs 20 s after SIGTERM: " << app.logText();
    app.drain(0);
    EXPECT_LE(*took, KestruneTest::deadline(8000)) << app.logText();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(app.logText().find("Kestrune: quitting without waiting for the screen recording: its folder "
                                   + app.desktop().toStdString() + " has not answered")
                != std::string::npos)
        << app.logText();

    // Once the folder answers again, the next start makes a movie of what it took.
    ASSERT_TRUE(app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: recovered "))) << app.logText();
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1) << app.logText();
    EXPECT_EQ(decodeErrors(files.at(0)), QString());
    const Probe probed = probe(files.at(0));
    ASSERT_TRUE(probed.ok);
    EXPECT_GE(probed.duration, written - 0.05);
}


// The stop clicked while the movie's folder does not answer (its server stopped, as a hung
// network mount): with the computer's sound recorded, the finish gives up on the encoder after a
// few seconds, and whatever then looks at the folder waits with it. The interface never does: the
// stop is told, SIGTERM ends kestrune within seconds, and the movie comes back visible once the
// folder answers, holding every whole second it was filmed for; or, when kestrune still runs then,
// kestrune itself files it under its name.
class KestruneStoppedFolderTest : public KestruneRecordingTest, public testing::WithParamInterface<bool> {
};

TEST_P(KestruneStoppedFolderTest, TheStopIsToldNotWaitedOnAndTheMovieIsVisibleOnceTheFolderAnswers)
{
    const bool quitWhileStopped = GetParam();
    KestruneTest::StoppableFileSystem folder(m_scratch.filePath(QStringLiteral("served")), app.desktop());
    KESTRUNE_SKIP_WITHOUT_FUSE(folder);
    ASSERT_TRUE(folder.failure().isEmpty()) << folder.failure().toStdString();
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(server.pactl({"load-module", "module-sine", "sink=kestrune_test_null", "frequency=440"}));
    ASSERT_TRUE(launch({{"recordsComputerAudio", true}}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {520, 440})) << app.logText();
    const double written = waitUntilTheMovieHolds(2.0);
    ASSERT_GE(written, 2.0) << app.logText();
    // From here the test itself must not look into the Desktop: it would wait as the writer does.
    ASSERT_TRUE(folder.stop());
    ASSERT_TRUE(clickStop());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: stop (plate)"))) << app.logText();
    // Told while the folder still does not answer.
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, The screen recording is waiting for its folder"),
                                1, 20000))
        << app.logText();
    // Past the few seconds after which the finish gives up on the encoder.
    app.drain(4000);
    if (quitWhileStopped) {
        const std::optional<qint64> took = endBySigterm(folder);
        ASSERT_TRUE(took) << "kestrune still runs 20 s after SIGTERM: " << app.logText();
        app.drain(0);
        EXPECT_LE(*took, KestruneTest::deadline(5000)) << app.logText();
        ASSERT_TRUE(app.start()) << app.logText();
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: recovered "))) << app.logText();
    } else {
        folder.resume();
        // Filed as finished, or, where the finish gave up on the encoder, from what the file holds.
        QElapsedTimer answering;
        answering.start();
        const auto filed = [&] {
            return app.log().contains(QStringLiteral("Kestrune recording: saved "))
                || app.log().contains(QStringLiteral("Kestrune recording: what was filmed is saved as "));
        };
        while (!filed() && answering.elapsed() < KestruneTest::deadline(30000)) {
            app.drain(100);
        }
        ASSERT_TRUE(filed()) << app.logText();
        EXPECT_TRUE(app.logText().find("holds no whole second to keep") == std::string::npos) << app.logText();
    }
    const auto [movie, probed] = expectOneCleanMovie();
    ASSERT_FALSE(movie.isEmpty()) << app.logText();
    EXPECT_TRUE(QFileInfo(movie).fileName().startsWith(QStringLiteral("Kestrune Recording "))) << movie.toStdString();
    ASSERT_TRUE(probed.ok);
    // Every whole second it held when the folder stopped.
    EXPECT_GE(probed.duration, std::floor(written) - 0.05) << app.logText();
}

INSTANTIATE_TEST_SUITE_P(QuitOrWait, KestruneStoppedFolderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& quit) {
                             return quit.param ? std::string("SigtermWhileStopped") : std::string("FolderAnswersAgain");
                         });

// Once the user is told that a stopped recording's movie waits for its folder (its server
// stopped), the recording no longer holds the capture gate: the capture chord brings the covers
// up and the capture is taken and put on the clipboard while the movie waits, and once the folder
// answers the movie and the capture are both filed in it.
TEST_F(KestruneRecordingTest, CapturesGoOnWhileAStoppedRecordingsMovieWaitsForItsFolder)
{
    KestruneTest::StoppableFileSystem folder(m_scratch.filePath(QStringLiteral("served")), app.desktop());
    KESTRUNE_SKIP_WITHOUT_FUSE(folder);
    ASSERT_TRUE(folder.failure().isEmpty()) << folder.failure().toStdString();
    KestruneTest::PrivateSoundServer server;
    double written = 0;
    ASSERT_NO_FATAL_FAILURE(filmASecondThenStop(folder, server, written));
    ASSERT_TRUE(clickStop());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: stop (plate)"))) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, The screen recording is waiting for its folder"),
                                1, 20000))
        << app.logText();
    QElapsedTimer sinceOk;
    sinceOk.start();
    const bool covered = chordAnswersAfterTheAlert(QStringLiteral("ctrl+shift+2"), 2);
    // Taken and handed over on the clipboard; its file waits for the folder as the movie does.
    const bool taken = covered && xdotool(drag({600, 300}, {900, 500}))
        && app.waitForLine(QStringLiteral("Kestrune capture: clipboard write"), 1, 10000);
    std::fprintf(stderr, "the capture was on the clipboard %lld ms after the alert's OK\n",
                 static_cast<long long>(sinceOk.elapsed()));
    const bool stillWaiting = !app.log().contains(QStringLiteral("Kestrune recording: saved "));
    folder.resume();
    EXPECT_TRUE(covered) << app.logText();
    EXPECT_TRUE(taken) << app.logText();
    EXPECT_TRUE(stillWaiting) << "the movie did not wait for its folder: " << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune capture: gate busy, ignored"))) << app.logText();

    // The folder answers: the movie and the capture are filed in it.
    QElapsedTimer answering;
    answering.start();
    const auto filed = [&] {
        const QStringList files = app.desktopFiles();
        return files.filter(QStringLiteral(".mov")).size() == 1 && files.filter(QStringLiteral(".png")).size() == 1;
    };
    while (!filed() && answering.elapsed() < KestruneTest::deadline(30000)) {
        app.drain(200);
    }
    ASSERT_TRUE(filed()) << app.desktopFiles().join(", ").toStdString() << app.logText();
    const QString movie = app.desktopFiles().filter(QStringLiteral(".mov")).at(0);
    EXPECT_TRUE(QFileInfo(movie).fileName().startsWith(QStringLiteral("Kestrune Recording "))) << movie.toStdString();
    const Probe probed = probe(movie);
    ASSERT_TRUE(probed.ok) << app.logText();
    EXPECT_GE(probed.duration, std::floor(written) - 0.05) << app.logText();
    const QImage capture(app.desktopFiles().filter(QStringLiteral(".png")).at(0));
    EXPECT_EQ(capture.size(), QSize(300, 200));
}

// A kill in the first moments of filming leaves a movie with no whole second in it, nobody's:
// the next start removes it at once.
TEST_F(KestruneRecordingTest, AKillBeforeTheFirstWholeSecondLeavesNothingAfterTheNextStart)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(launch({}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {600, 500})) << app.logText();
    QElapsedTimer made;
    made.start();
    while (hiddenFiles().isEmpty() && made.elapsed() < KestruneTest::deadline(5000)) {
        QThread::msleep(5);
    }
    const QStringList left = hiddenFiles();
    ::kill(pid_t(app.process().processId()), SIGKILL);
    ASSERT_TRUE(app.process().waitForFinished(5000));
    ASSERT_EQ(left.size(), 1) << app.logText();
    const qint64 size = QFileInfo(QDir(app.desktop()).filePath(left.at(0))).size();
    std::fprintf(stderr, "killed %lld ms after the movie appeared, %lld bytes in it\n",
                 static_cast<long long>(made.elapsed()), static_cast<long long>(size));
    ASSERT_EQ(probe(QDir(app.desktop()).filePath(left.at(0))).duration, 0.0) << "the kill came after a whole second";

    ASSERT_TRUE(app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed 1 leftover temporary file(s)"), 1)) << app.logText();
    EXPECT_TRUE(hiddenFiles().isEmpty()) << hiddenFiles().join(", ").toStdString();
    EXPECT_TRUE(app.desktopFiles().isEmpty());
}

// Makes a folder read-only and writable again, as a user does with a read-only bind mount of
// the folder over itself: what is open in it stays as it was (the movie being written), while
// every new name in it is refused. Mounting needs root or CAP_SYS_ADMIN: only a mount the kernel
// refuses for want of that right is what the machine lacks; any other failure is the test's.
class ReadOnlyCover {
public:
    explicit ReadOnlyCover(QString folder) : m_folder(std::move(folder)) { }
    ~ReadOnlyCover() { uncover(); }
    ReadOnlyCover(const ReadOnlyCover&) = delete;
    ReadOnlyCover& operator=(const ReadOnlyCover&) = delete;

    bool cover()
    {
        const QByteArray path = QFile::encodeName(m_folder);
        if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0) {
            return refused(QStringLiteral("bind"));
        }
        m_covered = true;
        // A bind mount takes read-only only when it is mounted again.
        if (::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            refused(QStringLiteral("read-only remount"));
            uncover();
            return false;
        }
        return true;
    }
    void uncover()
    {
        if (std::exchange(m_covered, false)) {
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
        }
    }
    // Empty unless the kernel refused the mount for want of the right to mount.
    const QString& missing() const { return m_missing; }
    // What went wrong otherwise.
    const QString& error() const { return m_error; }

private:
    bool refused(const QString& step)
    {
        const int error = errno;
        const QString said = QStringLiteral("%1 of %2: %3").arg(step, m_folder, QString::fromLocal8Bit(std::strerror(error)));
        (error == EPERM ? m_missing : m_error) = said;
        return false;
    }

    QString m_folder;
    bool m_covered = false;
    QString m_missing;
    QString m_error;
};

// The chosen folder turns read-only while filming, so the movie is copied to the Desktop; a kill
// in the middle of that copy, then a start with the folder writable again: one visible movie.
TEST_F(KestruneRecordingTest, AKillWhileTheMovieIsCopiedToTheDesktopLeavesOneVisibleMovie)
{
    const QString chosen = m_scratch.filePath(QStringLiteral("chosen"));
    ASSERT_TRUE(QDir().mkpath(chosen));
    ReadOnlyCover readOnly(chosen);
    if (!readOnly.cover()) {
        KESTRUNE_SKIP_WITHOUT_FUSE(readOnly);
        FAIL() << readOnly.error().toStdString();
    }
    readOnly.uncover();
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    const QString hold = m_scratch.filePath(QStringLiteral("hold"));
    QFile(hold).open(QIODevice::WriteOnly);
    app.setExecutable(QStringLiteral(KESTRUNE_HOLDS));
    app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_RECORDING"), hold);
    app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_RECORDING_STAGE"), QStringLiteral("copying"));
    ASSERT_TRUE(launch({{"captureDirectoryBookmark", chosen}}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {600, 500})) << app.logText();
    const auto recordingFiles = [](const QString& in) {
        return QDir(in).entryList({QStringLiteral(".kestrune-recording-*")}, QDir::Files | QDir::Hidden);
    };
    QElapsedTimer filming;
    filming.start();
    double written = 0;
    while (written < 2.0 && filming.elapsed() < KestruneTest::deadline(30000)) {
        app.drain(100);
        const QStringList movies = recordingFiles(chosen);
        written = movies.size() == 1 ? probe(QDir(chosen).filePath(movies.at(0))).duration : 0;
    }
    ASSERT_GE(written, 2.0) << app.logText();
    ASSERT_TRUE(readOnly.cover()) << readOnly.error().toStdString();
    ASSERT_TRUE(clickStop());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: held at copying by the test hold file"), 1, 30000))
        << app.logText();
    ::kill(pid_t(app.process().processId()), SIGKILL);
    ASSERT_TRUE(app.process().waitForFinished(5000));
    readOnly.uncover();

    QFile::remove(hold);
    ASSERT_TRUE(app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed "), 2)) << app.logText();
    QStringList visible;
    for (const QString& in : {chosen, app.desktop()}) {
        for (const QFileInfo& file : QDir(in).entryInfoList(QDir::Files)) {
            visible << file.absoluteFilePath();
        }
        EXPECT_TRUE(recordingFiles(in).isEmpty()) << in.toStdString() << ": " << recordingFiles(in).join(", ").toStdString();
    }
    ASSERT_EQ(visible.size(), 1) << visible.join(", ").toStdString() << "\n" << app.logText();
    EXPECT_TRUE(visible.at(0).endsWith(QStringLiteral(" recovered.mov"))) << visible.at(0).toStdString();
    EXPECT_EQ(decodeErrors(visible.at(0)), QString());
    EXPECT_GE(probe(visible.at(0)).duration, std::floor(written) - 0.05);
}

// The Desktop, where the movie is filmed, turns read-only during the recording: the movie is filed
// under its name in the Videos folder and the alert says so; its original, which the read-only
// Desktop keeps, is removed by the next start once the Desktop can be written again, never
// recovered as a second movie.
TEST_F(KestruneRecordingTest, AMovieTheReadOnlyDesktopRefusesIsFiledInTheVideosFolderAndComesBackOnce)
{
    ReadOnlyCover readOnly(app.desktop());
    ASSERT_TRUE(QDir().mkpath(app.desktop()));
    if (!readOnly.cover()) {
        KESTRUNE_SKIP_WITHOUT_FUSE(readOnly);
        FAIL() << readOnly.error().toStdString();
    }
    readOnly.uncover();
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(launch({}, &server)) << app.logText();
    ASSERT_TRUE(recordRegion({200, 200}, {600, 500})) << app.logText();
    ASSERT_GE(waitUntilTheMovieHolds(1.5), 1.5) << app.logText();
    ASSERT_TRUE(readOnly.cover()) << readOnly.error().toStdString();
    ASSERT_TRUE(clickStop());
    const QString alert = QStringLiteral("Kestrune capture: reporting failure, The screen recording was saved to your Videos folder");
    ASSERT_TRUE(app.waitForLine(alert, 1, 30000)) << app.logText();
    const QString videos = app.home() + QStringLiteral("/Videos");
    const QStringList filed = QDir(videos).entryList({QStringLiteral("*.mov")}, QDir::Files);
    ASSERT_EQ(filed.size(), 1) << app.logText();
    EXPECT_TRUE(filed.at(0).startsWith(QStringLiteral("Kestrune Recording "))) << filed.at(0).toStdString();
    EXPECT_EQ(decodeErrors(QDir(videos).filePath(filed.at(0))), QString());
    EXPECT_TRUE(app.desktopFiles().isEmpty());

    ::kill(pid_t(app.process().processId()), SIGTERM);
    ASSERT_TRUE(app.process().waitForFinished(15000));
    readOnly.uncover();
    ASSERT_TRUE(app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed "), 2)) << app.logText();
    EXPECT_TRUE(app.desktopFiles().isEmpty()) << app.desktopFiles().join(", ").toStdString();
    EXPECT_TRUE(hiddenFiles().isEmpty()) << hiddenFiles().join(", ").toStdString();
    EXPECT_EQ(QDir(videos).entryList(QDir::Files | QDir::Hidden), filed);
}

} // namespace

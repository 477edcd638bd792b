// The real kestrune opens image files through its file panel and clipboard images of every kind
// in the editor, scans them, and tells the user what it could not open.
#include "tests/app/delivery/ClipboardOwner.h"
#include "tests/app/delivery/OnePagePdf.h"
#include "tests/app/delivery/OrientedJpeg.h"
#include "tests/app/delivery/WrittenFile.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/ResidentPeak.h"
#include "tests/support/TestWindow.h"
#include "tests/support/ZeroPictures.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>

using KestruneTest::ClipboardOwner;
using KestruneTest::pngOf;
using KestruneTest::xdotool;

namespace {

// Ctrl+Shift+F9 opens an image file, Ctrl+Shift+F10 the clipboard's image.
bool startWithOpenKeys(KestruneTest::KestruneProcess& app)
{
    const QString config = QDir(app.home()).filePath(QStringLiteral("../config/Kestrune"));
    QDir().mkpath(config);
    QFile settings(config + QStringLiteral("/settings.json"));
    if (!settings.open(QIODevice::WriteOnly)) {
        return false;
    }
    settings.write(R"({"hotkeys":{"openFile":{"keyCode":101,"modifiers":4608},)"
                   R"("openClipboard":{"keyCode":109,"modifiers":4608}},"onboardingCompleted":true})");
    settings.close();
    return app.start();
}

QStringList windowsNamed(const QString& pattern)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", pattern});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList filePanels()
{
    return windowsNamed(QStringLiteral("^Open an image to annotate"));
}

// Chooses the file in the open-file panel, which the open-file chord brings up.
bool openThroughPanel(KestruneTest::KestruneProcess& app, const QString& path)
{
    if (!xdotool({"key", "ctrl+shift+F9"}) || !KestruneTest::waitUntil([] { return !filePanels().isEmpty(); }, 10000)) {
        return false;
    }
    return xdotool({"windowactivate", "--sync", filePanels().first()}) && xdotool({"type", "--delay", "10", path})
           && xdotool({"key", "Return"}) && app.processId() > 0;
}

// The decoding processes kestrune has started and that still run.
QList<pid_t> decodingProcesses(const KestruneTest::KestruneProcess& app)
{
    QList<pid_t> found;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = name.toInt(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        if (!number || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state parent ...": the name may hold spaces, the rest does not.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[1].toLongLong() == app.processId()
            && QFileInfo(QStringLiteral("/proc/%1/exe").arg(name)).symLinkTarget().endsWith(QStringLiteral("kestrune-decoder"))) {
            found << pid;
        }
    }
    return found;
}

// Keeps every decoding process of kestrune stopped while it lives, so that an open whose picture
// takes seconds to decode is still under way whatever the machine's speed; resumes them when it
// goes. A process started meanwhile is stopped before it has inflated a gigabyte-sized picture.
class DecodesHeld {
public:
    explicit DecodesHeld(const KestruneTest::KestruneProcess& app)
        : m_holder([this, &app] {
            while (!m_done) {
                for (const pid_t pid : decodingProcesses(app)) {
                    if (::kill(pid, SIGSTOP) == 0) {
                        const std::lock_guard guard(m_lock);
                        m_stopped.insert(pid);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        })
    {
    }
    ~DecodesHeld() { release(); }
    DecodesHeld(const DecodesHeld&) = delete;
    DecodesHeld& operator=(const DecodesHeld&) = delete;

    // At least one decoding process is stopped.
    bool holding()
    {
        const std::lock_guard guard(m_lock);
        return !m_stopped.empty();
    }
    void release()
    {
        m_done = true;
        if (m_holder.joinable()) {
            m_holder.join();
        }
        for (const pid_t pid : m_stopped) {
            ::kill(pid, SIGCONT);
        }
        m_stopped.clear();
    }

private:
    std::atomic<bool> m_done{false};
    std::mutex m_lock;
    std::set<pid_t> m_stopped;
    std::thread m_holder;
};

// Presses the area chord and drags a 200 × 150 selection: the capture that lands then.
QImage areaCapture(KestruneTest::KestruneProcess& app, int count)
{
    const auto seen = [&app](const QString& text) { return app.lines().filter(text).size(); };
    const qsizetype refusals = seen(QStringLiteral("Kestrune capture: gate busy, ignored"));
    if (!xdotool({"mousemove", "960", "540", "key", "ctrl+shift+2"})) {
        return {};
    }
    // The overlay's covers answer the chord, or the gate refuses it.
    QElapsedTimer waited;
    waited.start();
    while (seen(QStringLiteral("Kestrune overlay: cover ")) < count
           && seen(QStringLiteral("Kestrune capture: gate busy, ignored")) == refusals
           && waited.elapsed() < KestruneTest::deadline(60000) && app.processId() > 0) {
        app.drain(50);
    }
    if (seen(QStringLiteral("Kestrune overlay: cover ")) < count) {
        return {};
    }
    if (!xdotool({"mousemove", "300", "300", "mousedown", "1", "mousemove", "400", "400", "mousemove", "500", "450",
                  "mouseup", "1"})) {
        return {};
    }
    return app.deliveredImage(count);
}

// Presses the area chord and drags a selection, expecting its 200 × 150 capture to land without
// the gate refusing anything; how long that took, in milliseconds.
qint64 landedCaptureTime(KestruneTest::KestruneProcess& app)
{
    QElapsedTimer sinceChord;
    sinceChord.start();
    const QImage capture = areaCapture(app, 1);
    EXPECT_EQ(capture.size(), QSize(200, 150)) << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune capture: gate busy, ignored"))) << app.logText();
    return sinceChord.elapsed();
}

// The session the last "editor opened for <source> session" line names.
QString openedSession(const QString& log, const QString& source)
{
    const QRegularExpression line(QStringLiteral("Kestrune open: editor opened for %1 session ([0-9A-F]{8})").arg(source));
    QString id;
    for (auto it = line.globalMatch(log); it.hasNext();) {
        id = it.next().captured(1);
    }
    return id;
}

} // namespace

TEST(KestruneOpenImageTest, OpensAnImageFileUprightScansItAndACancelledPanelFreesTheGate)
{
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(startWithOpenKeys(app)) << app.logText();
    const QString photo = QDir(app.home()).filePath(QStringLiteral("turned.jpg"));
    QFile file(photo);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(KestruneTest::jpegWithOrientation(QSize(60, 30), 6));
    file.close();

    ASSERT_TRUE(xdotool({"key", "ctrl+shift+F9"}));
    ASSERT_TRUE(KestruneTest::waitUntil([] { return !filePanels().isEmpty(); }, 10000)) << app.logText();
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", filePanels().first()}));
    ASSERT_TRUE(xdotool({"type", "--delay", "10", photo}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: editor opened for file session "))) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune open: file turned.jpg 30x60"))) << app.logText();
    const QString session = openedSession(app.log(), QStringLiteral("file"));
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune intelligence: session %1 registered (opened 30x60)").arg(session)));
    EXPECT_TRUE(app.waitForScanLine(QStringLiteral("Kestrune intelligence: session %1 scan completed").arg(session), 1, 30000))
        << app.logText();

    // Cancelled: nothing opens, and the next request finds the gate free.
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+F9"}));
    ASSERT_TRUE(KestruneTest::waitUntil([] { return !filePanels().isEmpty(); }, 10000)) << app.logText();
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", filePanels().first(), "key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: file panel cancelled"))) << app.logText();
    ASSERT_TRUE(KestruneTest::waitUntil([] { return filePanels().isEmpty(); }));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+F9"}));
    ASSERT_TRUE(KestruneTest::waitUntil([] { return !filePanels().isEmpty(); }, 10000)) << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune capture: gate busy, ignored"))) << app.logText();
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", filePanels().first(), "key", "Escape"}));
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: file panel cancelled"), 2)) << app.logText();
}

TEST(KestruneOpenImageTest, OpensEveryKindOfClipboardImageAndSaysWhyWhenItCannot)
{
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(startWithOpenKeys(app)) << app.logText();
    int opened = 0;
    auto openClipboard = [&](const QString& type, const QByteArray& bytes, const QString& expected) {
        ClipboardOwner owner(type, bytes);
        EXPECT_TRUE(owner.ready()) << type.toStdString();
        EXPECT_TRUE(xdotool({"key", "ctrl+shift+F10"}));
        ++opened;
        EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: editor opened for clipboard session "), opened, 20000))
            << type.toStdString() << app.logText();
        EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune open: clipboard ") + expected))
            << type.toStdString() << app.logText();
    };

    openClipboard(QStringLiteral("image/png"), pngOf(QImage(QSize(120, 80), QImage::Format_RGB32)),
                  QStringLiteral("120x80"));
    const QByteArray large = pngOf(KestruneTest::noise(QSize(1100, 1000)));
    ASSERT_GT(large.size(), 3'000'000);
    openClipboard(QStringLiteral("image/png"), large, QStringLiteral("1100x1000"));

    const QString named = QDir(app.home()).filePath(QStringLiteral("named.png"));
    ASSERT_TRUE(QImage(QSize(44, 33), QImage::Format_RGB32).save(named, "PNG"));
    openClipboard(QStringLiteral("text/uri-list"), QUrl::fromLocalFile(named).toEncoded() + "\r\n",
                  QStringLiteral("44x33"));
    // Read in place or through a clone: either way no clone folder is left.
    const QDir clones(app.home() + QStringLiteral("/.cache/kestrune/Clones"));
    EXPECT_TRUE(clones.entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());

    openClipboard(QStringLiteral("image/svg+xml"),
                  R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><rect width="100" height="50"/></svg>)",
                  QStringLiteral("200x100"));
    openClipboard(QStringLiteral("application/pdf"), KestruneTest::onePagePdf(QSizeF(100, 50)), QStringLiteral("200x100"));
    EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune open: rasterized vector clipboard at 200x100")).size(), 2)
        << app.logText();

    // Text only: the alert asks for an image; dismissing it frees the gate.
    {
        ClipboardOwner owner(QStringLiteral("UTF8_STRING"), "just words");
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+F10"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: clipboard rejected, Copy an image, then try again.")))
            << app.logText();
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, Nothing was opened from the clipboard")))
            << app.logText();
        app.drain(500);
        ASSERT_TRUE(xdotool({"key", "Return"}));
        app.drain(300);
    }

    // Changed while read: a slow owner loses the clipboard to another program meanwhile.
    const QString slowBytes = QDir(app.home()).filePath(QStringLiteral("slow.png"));
    QFile slowFile(slowBytes);
    ASSERT_TRUE(slowFile.open(QIODevice::WriteOnly));
    slowFile.write(pngOf(QImage(QSize(5, 5), QImage::Format_RGB32)));
    slowFile.close();
    QProcess slow;
    slow.start(QStringLiteral(KESTRUNE_TEST_CLIPBOARD_OWNER), {"image/png", slowBytes, "2500"});
    ASSERT_TRUE(slow.waitForReadyRead(5000));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+F10"}));
    app.drain(600);
    {
        ClipboardOwner other(QStringLiteral("UTF8_STRING"), "taken over");
        EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: clipboard rejected, The clipboard changed while that "
                                                   "was opening. Copy the image again, then try again.")))
            << app.logText();
        app.drain(500);
        xdotool({"key", "Return"});
    }
    slow.waitForFinished(8000);
}

// Quitting while a large picture is drawn ends the decoding process and exits cleanly; the
// picture was drawn inside the application before, which crashed on the way out.
TEST(KestruneOpenImageTest, QuittingWhileAPictureIsDecodedExitsCleanly)
{
    QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10000" height="10000">)";
    for (int i = 0; i < 10; ++i) {
        svg += R"(<rect width="10000" height="10000" fill="#0E6E7B"/>)";
    }
    svg += "</svg>";
    for (int attempt = 0; attempt < 3; ++attempt) {
        KestruneTest::KestruneProcess app;
        ASSERT_TRUE(startWithOpenKeys(app)) << app.logText();
        ClipboardOwner owner(QStringLiteral("image/svg+xml"), svg);
        ASSERT_TRUE(owner.ready());
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+F10"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune decode: decoding process "))) << app.logText();
        app.drain(200 * attempt);
        EXPECT_TRUE(app.terminateCleanly()) << "attempt " << attempt << app.logText();
        // Every decoding process went with it.
        const QRegularExpression started(QStringLiteral("decoding process (\\d+) started"));
        QStringList decoders;
        for (auto it = started.globalMatch(app.log()); it.hasNext();) {
            decoders << it.next().captured(1);
        }
        ASSERT_FALSE(decoders.isEmpty()) << app.logText();
        for (const QString& decoder : decoders) {
            EXPECT_TRUE(KestruneTest::waitUntil(
                [&] { return !QFile::exists(QStringLiteral("/proc/") + decoder + QStringLiteral("/exe")); }, 3000))
                << decoder.toStdString();
        }
    }
}

// Opening a large picture keeps the interface thread, and the scan that follows it, busy for a
// while; a capture chord then, with a drag started 50 ms after it, still starts the selection
// where the drag was pressed, whichever moment of that busy time the chord meets.
TEST(KestruneOpenImageTest, ADragJustAfterTheChordWhileALargeImageHasJustOpenedIsTheOverlays)
{
    QTemporaryDir pictures;
    ASSERT_TRUE(pictures.isValid());
    const QString large = pictures.filePath(QStringLiteral("large.png"));
    // Stored without compression: written fast, and still a large picture to decode and show.
    ASSERT_TRUE(KestruneTest::noise(QSize(8000, 8000)).save(large, "PNG", 100));
    for (const int chordAfter : {0, 100, 300, 0, 100, 300}) {
        SCOPED_TRACE(chordAfter);
        KestruneTest::KestruneProcess app;
        ASSERT_TRUE(startWithOpenKeys(app)) << app.logText();
        ASSERT_TRUE(xdotool({"mousemove", "960", "540", "key", "ctrl+shift+F9"}));
        ASSERT_TRUE(KestruneTest::waitUntil([] { return !filePanels().isEmpty(); }, 10000)) << app.logText();
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", filePanels().first()}));
        ASSERT_TRUE(xdotool({"type", "--delay", "10", large}));
        ASSERT_TRUE(xdotool({"key", "Return"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: editor opened for file session "), 1, 60000))
            << app.logText();
        app.drain(chordAfter);
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+2", "sleep", "0.05", "mousemove", "300", "300", "mousedown", "1",
                             "mousemove", "400", "400", "mousemove", "500", "450", "mouseup", "1"}));
        const QImage file = app.deliveredImage(1);
        ASSERT_FALSE(file.isNull()) << app.logText();
        EXPECT_EQ(file.size(), QSize(200, 150)) << app.logText();
        EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune hotkeys: press "))) << app.logText();
    }
}

// A capture chord is answered, and a capture lands, right after the editor opens a picture of
// 1.6 GB, whether its pixels are deep colour (a 16-bit PNG, converted for nothing on the way) or
// 8-bit: the interface thread never scales the whole picture, and Kestrune holds little more
// than the picture itself. A quit then ends it.
TEST(KestruneOpenImageTest, ACaptureChordRightAfterALargePictureOpensIsAnswered)
{
    const struct {
        const char* name;
        QByteArray file;
        QSize size;
        qint64 pixelBytes;
    } cases[] = {
        {"deep.png", KestruneTest::zeroPng(20000, 10000, KestruneTest::PngColour::rgba, 16), QSize(20000, 10000),
         qint64(20000) * 10000 * 8},
        {"wide.png", KestruneTest::zeroPng(20000, 20000), QSize(20000, 20000), qint64(20000) * 20000 * 4},
    };
    QTemporaryDir pictures;
    ASSERT_TRUE(pictures.isValid());
    for (const auto& picture : cases) {
        SCOPED_TRACE(picture.name);
        const QString path = KestruneTest::writtenFile(pictures, QString::fromLatin1(picture.name), picture.file);

        KestruneTest::KestruneProcess app;
        ASSERT_TRUE(startWithOpenKeys(app)) << app.logText();
        ASSERT_TRUE(openThroughPanel(app, path));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: editor opened for file session "), 1, 120000))
            << app.logText();
        EXPECT_TRUE(app.log().contains(
            QStringLiteral("Kestrune open: file %1 %2x%3").arg(picture.name).arg(picture.size.width()).arg(picture.size.height())))
            << app.logText();
        std::cout << picture.name << ": capture landed " << landedCaptureTime(app) << " ms after the editor opened\n";

        const qint64 peak = KestruneTest::residentPeak(app.processId());
        std::cout << picture.name << ": resident peak " << peak / 1'000'000 << " MB\n";
        if (KestruneTest::peaksCountOnlyLiveMemory) {
            EXPECT_LE(peak, picture.pixelBytes + (qint64(400) << 20));
        }
        QElapsedTimer quitting;
        quitting.start();
        EXPECT_TRUE(app.terminateCleanly()) << app.logText();
        std::cout << picture.name << ": ended " << quitting.elapsed() << " ms after SIGTERM\n";
    }
}

// An open whose picture is still decoding (a small TIFF whose strips all inflate one blob to 400
// MB) holds no capture: a capture chord meanwhile is answered and its capture lands, and the
// editor opens once the picture is ready; or a quit then ends Kestrune and its decoding.
TEST(KestruneOpenImageTest, ACaptureChordDuringASlowOpenIsAnsweredAndTheEditorOpensAfter)
{
    QTemporaryDir pictures;
    ASSERT_TRUE(pictures.isValid());
    const QString path = KestruneTest::writtenFile(pictures, QStringLiteral("slow.tif"),
                                                   KestruneTest::stripsSharingOneBlobTiff(20000, 20000, 16));
    for (const bool quitDuringTheOpen : {false, true}) {
        SCOPED_TRACE(quitDuringTheOpen ? "quit during the open" : "open finished");
        KestruneTest::KestruneProcess app;
        ASSERT_TRUE(startWithOpenKeys(app)) << app.logText();
        DecodesHeld held(app);
        ASSERT_TRUE(openThroughPanel(app, path));
        ASSERT_TRUE(KestruneTest::waitUntil([&] { return held.holding() && filePanels().isEmpty(); }, 20000))
            << app.logText();

        std::cout << "capture landed " << landedCaptureTime(app) << " ms after the chord during the open\n";
        EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune open: editor opened"))) << app.logText();

        if (quitDuringTheOpen) {
            const QList<pid_t> decoders = decodingProcesses(app);
            QElapsedTimer quitting;
            quitting.start();
            EXPECT_TRUE(app.terminateCleanly()) << app.logText();
            std::cout << "ended " << quitting.elapsed() << " ms after SIGTERM during the open\n";
            held.release();
            for (const pid_t decoder : decoders) {
                EXPECT_TRUE(KestruneTest::waitUntil([&] { return !QFile::exists(QStringLiteral("/proc/%1/exe").arg(decoder)); }, 5000))
                    << decoder;
            }
            continue;
        }
        held.release();
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune open: editor opened for file session "), 1, 120000))
            << app.logText();
        EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune open: file slow.tif 20000x20000"))) << app.logText();
        EXPECT_EQ(app.desktopFiles().size(), 1);
    }
}

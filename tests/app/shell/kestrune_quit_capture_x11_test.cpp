// The real kestrune asked to quit (SIGTERM, or the tray card's Quit row) just after a screen
// capture whose large file is still being encoded and saved, and with its capture folder on a file
// system that has stopped answering: the process always ends within seconds, the file it could
// save is whole, nothing of the desktop's pointer stays held, and a capture into the silent folder
// is still handed to the user.
#include "tests/support/DeviceGrabs.h"
#include "tests/support/InputFocus.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/NoiseWindow.h"
#include "tests/support/StoppableFileSystem.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QColorSpace>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include <xcb/xcb.h>

#include <sched.h>

#include <cstdint>
#include <cstdlib>

using KestruneTest::keyboardFree;
using KestruneTest::NoiseWindow;
using KestruneTest::pointerFree;
using KestruneTest::xdotool;

namespace {

QString decimal(int value)
{
    return QString::number(value);
}

// A capture folder served by a FUSE file system the test stops, in a scratch folder of its own.
struct SilentCaptureFolder {
    QTemporaryDir scratch;
    QString folder = scratch.filePath(QStringLiteral("Captures"));
    KestruneTest::StoppableFileSystem mount{scratch.filePath(QStringLiteral("source")), folder};
    // From the capture on.
    QElapsedTimer told;
};

class KestruneQuitCaptureTest : public testing::Test {
protected:
    static void SetUpTestSuite() { noise = new NoiseWindow(QRect(0, 0, 1920, 1080), 23); }

    // The noise on the first monitor, painted and flushed.
    static bool showNoise()
    {
        if (noise->isVisible()) {
            return true;
        }
        noise->show();
        const bool exposed =
            KestruneTest::waitUntil([] { return noise->windowHandle() && noise->windowHandle()->isExposed(); });
        KestruneTest::waitUntil([] { return false; }, 200);
        return exposed;
    }
    static void TearDownTestSuite()
    {
        delete noise;
        noise = nullptr;
    }

    void SetUp() override { xdotool({"mousemove", "960", "540"}); }
    void TearDown() override { xdotool({"mouseup", "1"}); }

    // The noise as a capture of it holds it: tagged with the screen's sRGB.
    static QImage expected()
    {
        QImage image = noise->noise();
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        return image;
    }

    // The whole first monitor, taken with the screen chord and a click on it.
    static ::testing::AssertionResult captureScreen(KestruneTest::KestruneProcess& app, int covers = 1)
    {
        if (!xdotool({"key", "ctrl+shift+8"})) {
            return ::testing::AssertionFailure() << "xdotool failed";
        }
        if (!app.waitForLine(QStringLiteral("Kestrune overlay: cover "), covers)) {
            return ::testing::AssertionFailure() << "no overlay\n" << app.logText();
        }
        // Up and taking input once it holds the keyboard.
        if (!KestruneTest::waitUntil([] { return !keyboardFree(); }, 10000)) {
            return ::testing::AssertionFailure() << "the overlay never had the keyboard\n" << app.logText();
        }
        if (!xdotool({"mousemove", "900", "500", "click", "1"})) {
            return ::testing::AssertionFailure() << "xdotool failed";
        }
        return ::testing::AssertionSuccess();
    }

    // Shows the tray card by starting kestrune again, as the desktop's menu would, and clicks its
    // last row, "Quit Kestrune", above the card's footer.
    static ::testing::AssertionResult quitFromTheCard(KestruneTest::KestruneProcess& app)
    {
        QProcess second;
        second.setProcessEnvironment(app.process().processEnvironment());
        second.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
        second.waitForFinished(KestruneTest::deadline(10000));
        if (!app.waitForLine(QStringLiteral("Kestrune shell: popover shown card {{"))) {
            return ::testing::AssertionFailure() << "no card\n" << app.logText();
        }
        static const QRegularExpression shown(
            QStringLiteral(R"(popover shown card \{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\})"));
        const auto frame = shown.match(app.log());
        if (!frame.hasMatch()) {
            return ::testing::AssertionFailure() << "no card frame\n" << app.logText();
        }
        const QRect card(frame.captured(1).toInt(), frame.captured(2).toInt(), frame.captured(3).toInt(),
                         frame.captured(4).toInt());
        app.drain(250); // the card's appearance settles
        const QPoint quitRow(card.center().x(), card.bottom() - 40); // above the footer line
        if (!xdotool({"mousemove", decimal(quitRow.x()), decimal(quitRow.y()), "click", "1"})) {
            return ::testing::AssertionFailure() << "xdotool failed";
        }
        return ::testing::AssertionSuccess();
    }

    // kestrune started with its capture folder in `silent`, which then stops answering.
    static ::testing::AssertionResult startWithASilentFolder(KestruneTest::KestruneProcess& app,
                                                             SilentCaptureFolder& silent)
    {
        if (!silent.mount.failure().isEmpty()) {
            return ::testing::AssertionFailure() << silent.mount.failure().toStdString();
        }
        QDir().mkpath(QFileInfo(app.settingsPath()).path());
        QFile settings(app.settingsPath());
        if (!settings.open(QIODevice::WriteOnly)) {
            return ::testing::AssertionFailure() << "no settings file";
        }
        settings.write(
            QJsonDocument(QJsonObject{{QStringLiteral("captureDirectoryBookmark"), silent.folder}}).toJson());
        settings.close();
        if (!showNoise() || !app.start()) {
            return ::testing::AssertionFailure() << "kestrune did not start\n" << app.logText();
        }
        // Stopped once the start-up sweep has left the folder: a request the file system's server
        // has already taken when it stops is waited out by the kernel, which no signal ends, so
        // the process could not end however its quit went.
        if (!app.waitForLine(QStringLiteral("Kestrune: removed "))) {
            return ::testing::AssertionFailure() << "the start-up sweep did not end\n" << app.logText();
        }
        if (!silent.mount.stop()) {
            return ::testing::AssertionFailure() << "the mount could not be stopped";
        }
        silent.told.start();
        return ::testing::AssertionSuccess();
    }

    // The same, and the screen captured into it: told (the alert) once the folder has been silent a
    // while, with the write still waiting on the folder.
    static ::testing::AssertionResult captureIntoASilentFolder(KestruneTest::KestruneProcess& app,
                                                               SilentCaptureFolder& silent)
    {
        if (const auto started = startWithASilentFolder(app, silent); !started) {
            return started;
        }
        if (const auto captured = captureScreen(app); !captured) {
            return captured;
        }
        if (!app.waitForLine(QStringLiteral("Kestrune capture: showing folder not answering alert"), 1, 8000)) {
            return ::testing::AssertionFailure() << "no alert\n" << app.logText();
        }
        return ::testing::AssertionSuccess();
    }

    // Closes the alert of the `capture`th capture with Escape once it has the keyboard, and waits
    // for that capture's card, which comes once the alert is gone.
    static ::testing::AssertionResult closeTheAlert(KestruneTest::KestruneProcess& app, int capture = 1)
    {
        if (!KestruneTest::waitUntil([&] { return KestruneTest::keyboardIsOnADialogOf(app.processId()); }, 10000)) {
            return ::testing::AssertionFailure() << "the alert never had the keyboard\n" << app.logText();
        }
        if (!xdotool({"key", "Escape"})) {
            return ::testing::AssertionFailure() << "xdotool failed";
        }
        if (!app.waitForLine(QStringLiteral("Kestrune card: shown ("), capture, 8000)) {
            return ::testing::AssertionFailure() << "no card once the alert closed\n" << app.logText();
        }
        return ::testing::AssertionSuccess();
    }

    // Closes the alert and opens the overlay with the screen chord, holding the keyboard.
    static ::testing::AssertionResult overlayAfterTheAlert(KestruneTest::KestruneProcess& app)
    {
        if (const auto closed = closeTheAlert(app); !closed) {
            return closed;
        }
        if (!xdotool({"key", "ctrl+shift+8"})) {
            return ::testing::AssertionFailure() << "xdotool failed";
        }
        if (!app.waitForLine(QStringLiteral("Kestrune overlay: cover "), 2)) {
            return ::testing::AssertionFailure() << "no overlay\n" << app.logText();
        }
        if (!KestruneTest::waitUntil([] { return !keyboardFree(); }, 10000)) {
            return ::testing::AssertionFailure() << "the overlay never had the keyboard\n" << app.logText();
        }
        return ::testing::AssertionSuccess();
    }

    static NoiseWindow* noise;
};

NoiseWindow* KestruneQuitCaptureTest::noise = nullptr;


enum class QuitBy { sigtermAtOnce, sigtermAfter30ms, trayCard };

std::string quitName(QuitBy by)
{
    switch (by) {
    case QuitBy::sigtermAtOnce:
        return "SIGTERM at once";
    case QuitBy::sigtermAfter30ms:
        return "SIGTERM after 30 ms";
    case QuitBy::trayCard:
        return "the card's Quit";
    }
    return {};
}

} // namespace

TEST_F(KestruneQuitCaptureTest, AQuitJustAfterACaptureEndsWithItsFileWholeAndThePointerFree)
{
    const QImage whole = expected();
    for (const QuitBy by : {QuitBy::sigtermAtOnce, QuitBy::sigtermAfter30ms, QuitBy::trayCard}) {
        for (int round = 1; round <= 10; ++round) {
            SCOPED_TRACE(quitName(by) + ", round " + std::to_string(round));
            ASSERT_TRUE(showNoise());
            KestruneTest::KestruneProcess app;
            ASSERT_TRUE(app.start()) << app.logText();
            ASSERT_TRUE(captureScreen(app));
            QElapsedTimer quitting;
            quitting.start();
            if (by == QuitBy::sigtermAfter30ms) {
                QThread::msleep(30);
            }
            if (by == QuitBy::trayCard) {
                // The noise, mapped past the window manager, would stay above the card.
                noise->hide();
                ASSERT_TRUE(quitFromTheCard(app));
            } else {
                app.process().terminate();
            }
            const bool ended = app.process().waitForFinished(KestruneTest::deadline(5000));
            app.drain(0);
            ASSERT_TRUE(ended) << "still running " << quitting.elapsed() << " ms after the quit\n" << app.logText();
            EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit) << app.logText();
            EXPECT_EQ(app.process().exitCode(), 0) << app.logText();
            const QStringList files = app.desktopFiles();
            ASSERT_EQ(files.size(), 1) << files.join(u' ').toStdString() << "\n" << app.logText();
            EXPECT_EQ(QImage(files[0], "PNG").convertToFormat(QImage::Format_RGB32), whole) << app.logText();
            EXPECT_TRUE(pointerFree()) << "the pointer is still held after kestrune ended";
        }
    }
}

TEST_F(KestruneQuitCaptureTest, ACaptureIntoASilentFolderIsHandedOverAndTheQuitEndsSayingWhatItLeft)
{
    SilentCaptureFolder silent;
    const QString& folder = silent.folder;
    KESTRUNE_SKIP_WITHOUT_FUSE(silent.mount);

    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(captureIntoASilentFolder(app, silent));
    // Told within seconds, with the image on the clipboard.
    EXPECT_LT(silent.told.elapsed(), KestruneTest::deadline(6000)) << app.logText();
    EXPECT_TRUE(app.lines().contains(QStringLiteral("Kestrune capture: clipboard write"))) << app.logText();
    EXPECT_TRUE(KestruneTest::waitUntil([&] {
        return QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32)
            == expected().convertToFormat(QImage::Format_RGB32);
    })) << "the clipboard does not hold the capture";
    if (const char* shots = std::getenv("KESTRUNE_TEST_SCREENSHOTS")) {
        app.drain(600);
        QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                     QString::fromLocal8Bit(shots) + QStringLiteral("/silent-folder.png")});
    }

    // The capture gate is free again: the next chord opens the overlay.
    EXPECT_TRUE(overlayAfterTheAlert(app));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"))) << app.logText();

    // The quit waits for the write no longer than the folder's silence, and says where it left it;
    // a second start meanwhile takes over once this one has ended instead of asking it for its card.
    QElapsedTimer quitting;
    quitting.start();
    app.process().terminate();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: quit waiting for 1 file(s) still being saved"))) << app.logText();
    QProcess second;
    second.setProcessEnvironment(app.process().processEnvironment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
    ASSERT_TRUE(second.waitForStarted(KestruneTest::deadline(5000)));
    const bool ended = app.process().waitForFinished(KestruneTest::deadline(10000));
    const qint64 took = quitting.elapsed();
    app.drain(0);
    ASSERT_TRUE(ended) << "still running " << took << " ms after SIGTERM\n" << app.logText();
    // The capture the folder never took is in the Pictures folder, whole and under its name, and
    // the log says so; the folder that did not answer holds no visible copy.
    const QFileInfoList kept = QDir(app.home() + QStringLiteral("/Pictures")).entryInfoList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(kept.size(), 1) << app.logText();
    EXPECT_TRUE(kept[0].fileName().startsWith(QStringLiteral("Kestrune Capture "))) << kept[0].fileName().toStdString();
    EXPECT_EQ(QImage(kept[0].absoluteFilePath(), "PNG").convertToFormat(QImage::Format_RGB32),
              expected().convertToFormat(QImage::Format_RGB32));
    EXPECT_TRUE(app.lines().contains(
        QStringLiteral("Kestrune: quitting without waiting for the capture being saved in %1: the folder has not "
                       "answered for 2s; the capture was saved to %2 instead")
            .arg(folder, kept[0].absoluteFilePath())))
        << app.logText();
    EXPECT_TRUE(pointerFree());

    QElapsedTimer starting;
    starting.start();
    QString said;
    while (!said.contains(QStringLiteral("Kestrune updates: automatic checks off"))
           && second.state() == QProcess::Running && starting.elapsed() < KestruneTest::deadline(20000)) {
        second.waitForReadyRead(100);
        said += QString::fromUtf8(second.readAll());
    }
    said += QString::fromUtf8(second.readAll());
    EXPECT_TRUE(said.contains(QStringLiteral("Kestrune updates: automatic checks off")))
        << said.toStdString();
    KestruneTest::endProcess(second, 5000);
}

TEST_F(KestruneQuitCaptureTest, TheOverlayLetsGoOfTheKeyboardAndThePointerWhenTheQuitBeginsNotWhenItEnds)
{
    // The quit waits on a capture's silent folder while the overlay is up: for that while, another
    // application can take the keyboard and the pointer.
    SilentCaptureFolder silent;
    KESTRUNE_SKIP_WITHOUT_FUSE(silent.mount);
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(captureIntoASilentFolder(app, silent));
    ASSERT_TRUE(overlayAfterTheAlert(app));
    ASSERT_FALSE(keyboardFree()) << "the overlay does not hold the keyboard: nothing to let go of";

    app.process().terminate();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: quit waiting for 1 file(s) still being saved"))) << app.logText();
    const bool keyboard = KestruneTest::waitUntil([] { return keyboardFree(); }, 500);
    const bool pointer = pointerFree();
    ASSERT_EQ(app.process().state(), QProcess::Running) << "the quit no longer waits: the grabs were not tried "
                                                           "while it did\n"
                                                        << app.logText();
    EXPECT_TRUE(keyboard) << "the keyboard is held while the quit waits\n" << app.logText();
    EXPECT_TRUE(pointer) << "the pointer is held while the quit waits\n" << app.logText();
    EXPECT_TRUE(app.process().waitForFinished(KestruneTest::deadline(10000))) << app.logText();
}

TEST_F(KestruneQuitCaptureTest, AQuitJustAfterACaptureIntoASilentFolderEndsWithinFiveSecondsWithTheCaptureKept)
{
    // The capture's own write stays stuck in the folder that does not answer; once the quit has
    // filed the capture elsewhere, nothing else is left to wait for.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SilentCaptureFolder silent;
        KESTRUNE_SKIP_WITHOUT_FUSE(silent.mount);
        KestruneTest::KestruneProcess app;
        ASSERT_TRUE(startWithASilentFolder(app, silent));
        ASSERT_TRUE(captureScreen(app));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delivering single frame"))) << app.logText();
        QElapsedTimer quitting;
        quitting.start();
        app.process().terminate();
        const bool ended = app.process().waitForFinished(KestruneTest::deadline(10000));
        const qint64 took = quitting.elapsed();
        app.drain(0);
        ASSERT_TRUE(ended) << "still running " << took << " ms after SIGTERM\n" << app.logText();
        EXPECT_LT(took, KestruneTest::deadline(5000)) << app.logText();
        EXPECT_EQ(app.process().exitCode(), 0) << app.logText();
        const QFileInfoList kept =
            QDir(app.home() + QStringLiteral("/Pictures")).entryInfoList(QDir::Files | QDir::Hidden);
        ASSERT_EQ(kept.size(), 1) << app.logText();
        EXPECT_EQ(QImage(kept[0].absoluteFilePath(), "PNG").convertToFormat(QImage::Format_RGB32),
                  expected().convertToFormat(QImage::Format_RGB32));
        EXPECT_TRUE(app.lines().contains(
            QStringLiteral("Kestrune: quitting without waiting for the capture being saved in %1: the folder has not "
                           "answered for 2s; the capture was saved to %2 instead")
                .arg(silent.folder, kept[0].absoluteFilePath())))
            << app.logText();
    }
}

// A capture whose folder's server took the request to open the file and then waited on a server
// of its own that stopped: the kernel holds the quitting process until an answer comes, whatever
// signal it gets. Meanwhile the desktop is let go: a new start is the instance, and its hot key
// opens the overlay.
TEST_F(KestruneQuitCaptureTest, AProcessHeldPastItsQuitByAFolderLetsGoOfTheDesktopForANewStart)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    KestruneTest::StoppableFileSystem below(scratch.filePath(QStringLiteral("source")),
                                            scratch.filePath(QStringLiteral("below")));
    KESTRUNE_SKIP_WITHOUT_FUSE(below);
    ASSERT_TRUE(below.failure().isEmpty()) << below.failure().toStdString();
    const QString folder = scratch.filePath(QStringLiteral("Captures"));
    KestruneTest::StoppableFileSystem above(scratch.filePath(QStringLiteral("below")), folder);
    // The machine served the one below: the one above must mount too.
    ASSERT_TRUE(above.missing().isEmpty() && above.failure().isEmpty())
        << above.missing().toStdString() << above.failure().toStdString();

    KestruneTest::KestruneProcess app;
    QDir().mkpath(QFileInfo(app.settingsPath()).path());
    QFile settings(app.settingsPath());
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QJsonDocument(QJsonObject{{QStringLiteral("captureDirectoryBookmark"), folder}}).toJson());
    settings.close();
    ASSERT_TRUE(showNoise() && app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed "))) << app.logText();
    ASSERT_TRUE(below.stop());
    ASSERT_TRUE(captureScreen(app));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delivering single frame"))) << app.logText();
    app.drain(500);
    app.process().terminate();
    // The process ends by one of two ways, each letting go of the desktop first: with the running
    // scan left behind (the capture's scan may still run on a loaded machine), or with the pool's
    // threads left behind.
    ASSERT_TRUE(app.waitForAnyLine({QStringLiteral("Kestrune: left "),
                                    QStringLiteral("Kestrune intelligence: left the running scan to end with the process")},
                                   1, 10000))
        << app.logText();

    QProcess second;
    second.setProcessEnvironment(app.process().processEnvironment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
    ASSERT_TRUE(second.waitForStarted());
    QString said;
    const auto secondSaid = [&](const QString& line) {
        return KestruneTest::waitUntil(
            [&] {
                second.waitForReadyRead(25);
                said += QString::fromUtf8(second.readAll());
                return said.contains(line) || second.state() != QProcess::Running;
            },
            10000)
            && said.contains(line);
    };
    const bool wasHeld = app.process().state() == QProcess::Running;
    EXPECT_TRUE(secondSaid(QStringLiteral("Kestrune updates: automatic checks "))) << said.toStdString();
    ASSERT_TRUE(xdotool({"mousemove", "960", "540", "key", "ctrl+shift+8"}));
    EXPECT_TRUE(secondSaid(QStringLiteral("Kestrune overlay: cover "))) << said.toStdString();
    xdotool({"key", "Escape"});
    second.terminate();
    second.waitForFinished(KestruneTest::deadline(10000));

    below.resume();
    EXPECT_TRUE(app.process().waitForFinished(KestruneTest::deadline(10000))) << app.logText();
    // The case itself: the first process was still held when the second started.
    EXPECT_TRUE(wasHeld) << app.logText();
}

// On a machine of two processors (or one) the shared pool has that many threads. Captures into a
// folder that does not answer each leave a thread waiting in it: the later captures are still
// encoded, told and shown, and the hot key is never refused as busy.
TEST_F(KestruneQuitCaptureTest, CapturesIntoASilentFolderOnATwoProcessorMachineAreEachToldAndShown)
{
    SilentCaptureFolder silent;
    KESTRUNE_SKIP_WITHOUT_FUSE(silent.mount);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // Two processors, or the one a smaller machine has: a pool of one fills sooner still.
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, given = 0; cpu < CPU_SETSIZE && given < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++given;
        }
    }
    // kestrune inherits the two processors, and sizes its pool by them.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    KestruneTest::KestruneProcess app;
    const bool started = startWithASilentFolder(app, silent);
    sched_setaffinity(0, sizeof all, &all);
    ASSERT_TRUE(started) << app.logText();
    for (int capture = 1; capture <= 4; ++capture) {
        SCOPED_TRACE("capture " + std::to_string(capture));
        ASSERT_TRUE(captureScreen(app, capture));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: showing folder not answering alert"), capture, 8000))
            << app.logText();
        // Its card once the alert is closed.
        EXPECT_TRUE(closeTheAlert(app, capture));
    }
    EXPECT_FALSE(app.log().contains(QStringLiteral("gate busy"))) << app.logText();
    silent.mount.resume();
}

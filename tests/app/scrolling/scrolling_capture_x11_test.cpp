// The real kestrune captures long text windows by scrolling them: Ctrl+Shift+9, then a click on
// the window. The stitched PNG is compared row for row with the same program's rendering of the
// whole document.
#include "tests/support/AccessibilitySession.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/StoppableFileSystem.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

namespace {

const QStringList documentArguments{QStringLiteral("--rows"), QStringLiteral("1000"), QStringLiteral("--frame"),
                                    QStringLiteral("200,120,720,900")};

enum class Toolkit { qt, gtk };

// The program and arguments of a document window: Qt's text view, or GTK's drawing area in a
// scrolled window; `extra` after the document's own arguments.
std::pair<QString, QStringList> documentProgram(Toolkit toolkit, const QStringList& extra = {})
{
    if (toolkit == Toolkit::gtk) {
        return {QStringLiteral("/usr/bin/python3"),
                QStringList{qEnvironmentVariable("KESTRUNE_SOURCE_DIR")
                            + QStringLiteral("/tests/support/a11y-gtk-document-window.py")}
                    + documentArguments + extra};
    }
    return {QStringLiteral(KESTRUNE_A11Y_QT_WINDOW), documentArguments + extra};
}

// The first row of `image` that differs from `reference` over columns 1 ..< 601 (inside the
// view's border, left of its scroll bar); -1 when none does.
int firstDifferingRow(const QImage& image, const QImage& reference)
{
    const QImage a = image.convertToFormat(QImage::Format_RGB32);
    const QImage b = reference.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y) + 4, b.constScanLine(y) + 4, 600 * 4) != 0) {
            return y;
        }
    }
    return -1;
}

// The frame of the one visible window that `xdotool search` finds with `criteria`; empty when it
// finds none or several.
QRect visibleWindow(const QStringList& criteria, QString* id = nullptr)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), QStringList{QStringLiteral("search"), QStringLiteral("--onlyvisible")} + criteria);
    if (!search.waitForFinished(10000)) {
        return {};
    }
    const QStringList found = QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    if (found.size() != 1) {
        return {};
    }
    QProcess geometry;
    geometry.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), found.first()});
    if (!geometry.waitForFinished(10000)) {
        return {};
    }
    QMap<QString, int> values;
    for (const QString& line : QString::fromUtf8(geometry.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        values.insert(line.section('=', 0, 0), line.section('=', 1).toInt());
    }
    if (id) {
        *id = found.first();
    }
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")), values.value(QStringLiteral("WIDTH")),
                 values.value(QStringLiteral("HEIGHT")));
}

class ScrollingCaptureTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.isValid());
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"}) {
            m_app.setEnvironment(QString::fromLatin1(name), m_session.environment().value(QString::fromLatin1(name)));
        }
    }

    // A document window of 1,000 rows; Qt 6.4 finds the accessibility bus through the session
    // bus's launcher, not AT_SPI_BUS_ADDRESS.
    QProcess* startWindow(Toolkit toolkit = Toolkit::qt, const QStringList& extra = {}, quint32* windowId = nullptr)
    {
        const auto [program, arguments] = documentProgram(toolkit, extra);
        if (toolkit == Toolkit::gtk) {
            return m_session.startHelper(program, arguments, windowId);
        }
        return m_session.startHelper(QStringLiteral("/usr/bin/env"),
                                     QStringList{QStringLiteral("-u"), QStringLiteral("AT_SPI_BUS_ADDRESS"), program}
                                         + arguments,
                                     windowId);
    }

    // An Escape pressed now reaches the Qt window (which prints what it hears), none holding it.
    static void expectEscapeReaches(QProcess* window)
    {
        ASSERT_TRUE(KestruneTest::xdotool({"key", "Escape"}));
        QByteArray heard;
        EXPECT_TRUE(KestruneTest::waitUntil([&] {
            window->waitForReadyRead(20);
            heard += window->readAllStandardOutput();
            return heard.contains("key Escape");
        })) << heard.toStdString();
    }

    // Ctrl+Shift+9 and a click on the window's middle.
    void captureWindow()
    {
        ASSERT_TRUE(KestruneTest::xdotool({"key", "ctrl+shift+9"}));
        ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune overlay: present mode scroll"), ++m_presented))
            << m_app.logText();
        // The covers go up within milliseconds on an idle machine, but the overlay takes clicks only once it is
        // shown and has the pointer: a click in between reaches nobody.
        ASSERT_TRUE(m_app.waitForOverlay(m_presented)) << m_app.logText();
        ASSERT_TRUE(KestruneTest::xdotool({"mousemove", "560", "570", "click", "1"}));
    }

    // The failure alert: reported with `title` and `detail`, kestrune's one window on screen and
    // inside the display; closed with Return, as a user would.
    void dismissFailureAlert(const QString& title, const QString& detail)
    {
        EXPECT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, ") + title)) << m_app.logText();
        EXPECT_FALSE(m_app.lines().filter(detail).isEmpty()) << m_app.logText();
        QString id;
        QRect alert;
        ASSERT_TRUE(KestruneTest::waitUntil([&] {
            alert = visibleWindow({QStringLiteral("--pid"), QString::number(m_app.processId())}, &id);
            return !alert.isEmpty();
        })) << "kestrune shows no window";
        EXPECT_TRUE(KestruneTest::fixtureScreen().contains(alert)) << alert.x() << "," << alert.y();

        ASSERT_TRUE(KestruneTest::xdotool({"windowactivate", "--sync", id, "key", "Return"}));
        EXPECT_TRUE(KestruneTest::waitUntil([&] {
            return visibleWindow({QStringLiteral("--pid"), QString::number(m_app.processId())}).isEmpty();
        })) << "the alert stayed";
    }

    KestruneTest::AccessibilitySession m_session;
    KestruneTest::KestruneProcess m_app;
    int m_presented = 0;
};

// A long document in each toolkit's scrolling view, from its top or from its bottom (the capture
// finds nothing below, turns around and stitches upwards), one that glides to each new position
// over half a second, as browsers scroll by default, and one whose overlay scroll indicator shows
// at each turn of the wheel, also at the end where nothing moves.
struct DocumentCase {
    const char* name;
    Toolkit toolkit;
    bool fromBottom;
    QStringList extra = {};
};

class StitchedDocumentTest : public ScrollingCaptureTest, public testing::WithParamInterface<DocumentCase> {};

TEST_P(StitchedDocumentTest, EveryRowOnceInOrder)
{
    const DocumentCase& c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString renderPath = folder.filePath(QStringLiteral("document.png"));
    const auto [program, arguments] = documentProgram(c.toolkit, {QStringLiteral("--render"), renderPath});
    ASSERT_EQ(QProcess::execute(program, arguments), 0);
    const QImage reference(renderPath);
    ASSERT_FALSE(reference.isNull());

    QProcess* window =
        startWindow(c.toolkit, (c.fromBottom ? QStringList{QStringLiteral("--bottom")} : QStringList{}) + c.extra);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();

    // Dozens of wheel steps, each measured: wait on the delivery, however long the machine takes.
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), 1, 300000))
        << m_app.logText();
    const QImage captured = m_app.deliveredImage();
    ASSERT_FALSE(captured.isNull()) << m_app.logText();
    EXPECT_EQ(captured.size(), reference.size());
    if (captured.size() == reference.size()) {
        EXPECT_EQ(firstDifferingRow(captured, reference), -1);
    }
    // The scroll bar's position corroborates every step and the document's end.
    EXPECT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivering verified complete (AX-corroborated)")))
        << m_app.logText();
    EXPECT_TRUE(m_app.lines().filter(QStringLiteral("unhealed")).isEmpty()) << m_app.logText();
    EXPECT_TRUE(m_app.lines().filter(QStringLiteral("spliced at estimated shifts")).isEmpty()) << m_app.logText();
    EXPECT_TRUE(m_app.lines().filter(QStringLiteral("Kestrune capture: showing partial capture alert")).isEmpty())
        << m_app.logText();
    EXPECT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune history: recorded Kestrune Scrolling Capture")))
        << m_app.logText();
    const qsizetype turned =
        m_app.lines().filter(QStringLiteral("Kestrune capture: nothing beyond the start going down; turning around")).size();
    EXPECT_EQ(turned, c.fromBottom ? 1 : 0) << m_app.logText();
    EXPECT_EQ(m_app.lines().filter(QStringLiteral("Kestrune capture: scrolling run up")).size(), turned);
}

INSTANTIATE_TEST_SUITE_P(Windows, StitchedDocumentTest,
                         testing::Values(DocumentCase{"QtFromTheTop", Toolkit::qt, false},
                                         DocumentCase{"GtkFromTheTop", Toolkit::gtk, false},
                                         DocumentCase{"QtFromTheBottom", Toolkit::qt, true},
                                         DocumentCase{"GtkGliding", Toolkit::gtk, false,
                                                      {QStringLiteral("--glide"), QStringLiteral("500")}},
                                         DocumentCase{"GtkOverlayIndicatorFromTheBottom", Toolkit::gtk, true,
                                                      {QStringLiteral("--overlay")}}),
                         [](const testing::TestParamInfo<DocumentCase>& param) { return std::string(param.param.name); });

// A window with nothing to scroll: both directions find nothing, and its one viewport is delivered.
TEST_F(ScrollingCaptureTest, AWindowThatDoesNotScrollGivesOneViewport)
{
    ASSERT_NE(startWindow(Toolkit::qt, {QStringLiteral("--plain")}), nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();

    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), 1, 120000)) << m_app.logText();
    EXPECT_EQ(m_app.lines().filter(QStringLiteral("Kestrune capture: nothing beyond the start going down; turning around")).size(), 1)
        << m_app.logText();
    EXPECT_EQ(m_app.lines()
                  .filter(QStringLiteral("Kestrune capture: nothing beyond the start either way; delivering the single viewport"))
                  .size(),
              1)
        << m_app.logText();
    const QImage captured = m_app.deliveredImage();
    ASSERT_FALSE(captured.isNull());
    EXPECT_EQ(captured.size(), QSize(720, 900));
}

TEST_F(ScrollingCaptureTest, EscapeEndsTheRunWithWhatItHasAndTheTargetNeverSeesIt)
{
    QProcess* window = startWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: scrolled"), 2, 60000)) << m_app.logText();
    ASSERT_TRUE(KestruneTest::xdotool({"key", "Escape"}));

    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), 1, 120000)) << m_app.logText();
    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("termination user")).isEmpty()) << m_app.logText();
    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("Kestrune capture: delivering best effort")).isEmpty())
        << m_app.logText();
    const QImage captured = m_app.deliveredImage();
    ASSERT_FALSE(captured.isNull());
    EXPECT_GT(captured.height(), 900);
    EXPECT_LT(captured.height(), 14010);

    // The Escape that ended the run was kept from the window; with the run over, the next one
    // reaches it.
    EXPECT_FALSE(window->readAllStandardOutput().contains("key Escape"));
    expectEscapeReaches(window);
}

// Once the pages are being stitched, the display's end control refuses: the test build holds the
// capture at the start of stitching while the band is clicked.
TEST_F(ScrollingCaptureTest, AClickOnTheBandWhileStitchingIsIgnored)
{
    QTemporaryDir holds;
    ASSERT_TRUE(holds.isValid());
    const QString hold = holds.filePath(QStringLiteral("hold-stitch"));
    QFile holdFile(hold);
    ASSERT_TRUE(holdFile.open(QIODevice::WriteOnly));
    holdFile.close();
    m_app.setExecutable(QStringLiteral(KESTRUNE_HOLDS));
    m_app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_STITCH"), hold);

    ASSERT_NE(startWindow(), nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: stitching held by the test hold file"), 1, 300000))
        << m_app.logText();

    // The display's lower band, wherever it was put.
    const QRect hud = visibleWindow({QStringLiteral("--name"), QStringLiteral("Kestrune scrolling capture")});
    ASSERT_FALSE(hud.isEmpty()) << "no scrolling display on screen";
    ASSERT_TRUE(KestruneTest::xdotool({"mousemove", QString::number(hud.center().x()),
                                       QString::number(hud.bottom() - 12), "click", "1"}));
    EXPECT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: end control pressed during stitch, ignored")))
        << m_app.logText();

    ASSERT_TRUE(QFile::remove(hold));
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), 1, 120000)) << m_app.logText();
    EXPECT_TRUE(m_app.lines().filter(QStringLiteral("Kestrune capture: user requested scroll end")).isEmpty())
        << m_app.logText();
    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("termination boundary")).isEmpty()) << m_app.logText();
}

TEST_F(ScrollingCaptureTest, WindowClosedMidRunGivesTheFailureAlertThenTheNextCaptureWorks)
{
    QProcess* window = startWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: scrolled"), 2, 60000)) << m_app.logText();
    window->kill();
    window->waitForFinished(5000);

    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: showing capture failure alert"), 1, 120000))
        << m_app.logText();
    EXPECT_TRUE(m_app.lines().filter(QStringLiteral("Kestrune capture: delivering")).isEmpty()) << m_app.logText();
    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("Kestrune capture: scroll HUD dismissed")).isEmpty())
        << m_app.logText();

    // The alert is on screen with the frame source's text.
    dismissFailureAlert(QStringLiteral("Scrolling capture failed"),
                        QStringLiteral("The window is no longer on screen. It may have closed. Choose a window and "
                                       "try again."));

    // The Escape grab went with the run: a fresh window hears Escape.
    quint32 nextId = 0;
    QProcess* next = startWindow(Toolkit::qt, {QStringLiteral("--plain")}, &nextId);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(KestruneTest::xdotool({"windowactivate", "--sync", QString::number(nextId)}));
    expectEscapeReaches(next);

    // The gate was given back once: an area capture runs and lands.
    ASSERT_TRUE(KestruneTest::xdotool({"key", "ctrl+shift+2"}));
    ASSERT_TRUE(m_app.waitForOverlay(2)) << m_app.logText();
    ASSERT_TRUE(KestruneTest::xdotool({"mousemove", "300", "300", "mousedown", "1", "mousemove", "450", "400",
                                       "mousemove", "600", "500", "mouseup", "1"}));
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), 1, 60000)) << m_app.logText();
    const QImage area = m_app.deliveredImage();
    EXPECT_EQ(area.size(), QSize(300, 200));
    EXPECT_TRUE(m_app.lines().filter(QStringLiteral("gate busy, ignored")).isEmpty()) << m_app.logText();
}

// A quit asked while a scrolling capture runs, which waits for an earlier capture being saved into a
// folder that has stopped answering: Escape reaches the other applications again as soon as the
// quit begins, not only once the process has ended.
TEST_F(ScrollingCaptureTest, TheQuitGivesEscapeBackWhenItBeginsNotWhenItEnds)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString folder = scratch.filePath(QStringLiteral("Captures"));
    KestruneTest::StoppableFileSystem mount(scratch.filePath(QStringLiteral("source")), folder);
    KESTRUNE_SKIP_WITHOUT_FUSE(mount);
    ASSERT_TRUE(mount.failure().isEmpty()) << mount.failure().toStdString();
    QDir().mkpath(QFileInfo(m_app.settingsPath()).path());
    QFile settings(m_app.settingsPath());
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QJsonDocument(QJsonObject{{QStringLiteral("captureDirectoryBookmark"), folder}}).toJson());
    settings.close();

    quint32 windowId = 0;
    QProcess* window = startWindow(Toolkit::qt, {}, &windowId);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    // Once the start-up sweep has left the folder, so that no request of it is held at the stop.
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune: removed "))) << m_app.logText();
    ASSERT_TRUE(mount.stop());

    // An area capture the folder never takes: told, and its write left waiting on the folder.
    ASSERT_TRUE(KestruneTest::xdotool({"key", "ctrl+shift+2"}));
    ASSERT_TRUE(m_app.waitForOverlay()) << m_app.logText();
    ASSERT_TRUE(KestruneTest::xdotool({"mousemove", "300", "300", "mousedown", "1", "mousemove", "450", "400",
                                       "mousemove", "600", "500", "mouseup", "1"}));
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: showing folder not answering alert"), 1, 8000))
        << m_app.logText();
    m_app.drain(300);
    ASSERT_TRUE(KestruneTest::xdotool({"key", "Escape"}));
    m_app.drain(300);

    // A scrolling capture of the window, under way: Escape is kestrune's.
    ASSERT_TRUE(KestruneTest::xdotool({"windowactivate", "--sync", QString::number(windowId)}));
    ASSERT_TRUE(KestruneTest::xdotool({"key", "ctrl+shift+9"}));
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune overlay: present mode scroll"))) << m_app.logText();
    ASSERT_TRUE(m_app.waitForOverlay(2)) << m_app.logText();
    ASSERT_TRUE(KestruneTest::xdotool({"mousemove", "560", "570", "click", "1"}));
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: scrolled"), 1, 60000)) << m_app.logText();
    window->readAllStandardOutput();

    // The quit waits on the silent folder; meanwhile an Escape reaches the window.
    m_app.process().terminate();
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune: quit waiting for 1 file(s) still being saved")))
        << m_app.logText();
    ASSERT_TRUE(KestruneTest::xdotool({"key", "Escape"}));
    const bool waiting = m_app.process().state() == QProcess::Running;
    QByteArray heard;
    const bool reached = KestruneTest::waitUntil([&] {
        window->waitForReadyRead(20);
        heard += window->readAllStandardOutput();
        return heard.contains("key Escape");
    });
    ASSERT_TRUE(waiting) << "the quit no longer waited when Escape was pressed\n" << m_app.logText();
    EXPECT_TRUE(reached) << "Escape stayed kestrune's while the quit waited\n" << m_app.logText();
    EXPECT_TRUE(m_app.process().state() == QProcess::NotRunning
                || m_app.process().waitForFinished(KestruneTest::deadline(15000)))
        << m_app.logText();
}

// A quit during a scrolling capture ends the run with what it has, as Escape would, and the
// capture is saved before the process ends, instead of the window being scrolled on while the
// process winds down and the capture cut off.
TEST_F(ScrollingCaptureTest, AQuitDuringTheRunEndsItWithWhatItHasAndSavesIt)
{
    QProcess* window = startWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: scrolled"), 2, 60000)) << m_app.logText();

    QElapsedTimer quitting;
    quitting.start();
    m_app.process().terminate();
    const bool ended = m_app.process().waitForFinished(KestruneTest::deadline(15000));
    const qint64 took = quitting.elapsed();
    m_app.drain(0);
    ASSERT_TRUE(ended) << "still running " << took << " ms after SIGTERM\n" << m_app.logText();
    EXPECT_LT(took, KestruneTest::deadline(5000)) << m_app.logText();
    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("termination user")).isEmpty()) << m_app.logText();
    const QStringList files = m_app.desktopFiles();
    ASSERT_EQ(files.size(), 1) << m_app.logText();
    EXPECT_TRUE(QFileInfo(files[0]).fileName().startsWith(QStringLiteral("Kestrune Scrolling Capture ")))
        << files[0].toStdString();
    const QImage captured(files[0], "PNG");
    ASSERT_FALSE(captured.isNull()) << m_app.logText();
    EXPECT_EQ(captured.width(), 720);
    EXPECT_GT(captured.height(), 900);
}

} // namespace

// The real kestrune on the fixture's display, driven as a user drives it: a capture chord, then the
// pointer and keys through XTest. What it leaves behind is read back on its own: the file, the
// clipboard through xclip, the history file, the log.
#include "kit/image/CaptureHistoryStore.h"
#include "tests/support/Bystander.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QPainter>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>
#include <QWindow>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

using KestruneTest::fixtureMonitors;
using KestruneTest::pixelsOtherThan;
using KestruneTest::TestWindow;
using KestruneTest::xdotool;

namespace {

QByteArray clipboard(const QString& type = {})
{
    QStringList arguments = {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")};
    if (!type.isEmpty()) {
        arguments << QStringLiteral("-t") << type;
    }
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), arguments);
    if (!xclip.waitForFinished(5000) || xclip.exitCode() != 0) {
        return {};
    }
    return xclip.readAllStandardOutput();
}

QStringList drag(QPoint from, QPoint to)
{
    const QPoint middle = (from + to) / 2;
    return {"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1",
            "mousemove", QString::number(middle.x()), QString::number(middle.y()),
            "mousemove", QString::number(to.x()), QString::number(to.y()), "mouseup", "1"};
}

// Black text on white in a window of the test process, exactly where it is put (no window
// manager places it). Each entry is a line of text and where its baseline starts.
class TextWindow : public QWidget {
public:
    struct Line {
        QString text;
        QPoint origin;
    };

    TextWindow(const QRect& geometry, std::vector<Line> lines)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)
        , m_lines(std::move(lines))
    {
        setGeometry(geometry);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(34);
        painter.setFont(font);
        painter.setPen(Qt::black);
        for (const Line& line : m_lines) {
            painter.drawText(line.origin, line.text);
        }
    }

private:
    std::vector<Line> m_lines;
};

// Holds a process's main (interface) thread still, as a long task on it would, while its other
// threads run on: that thread alone is stopped through ptrace, and let go on destruction.
class InterfaceThreadHold {
public:
    explicit InterfaceThreadHold(pid_t pid)
        : m_pid(pid)
    {
        m_timer.start();
        m_seized = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
        int status = 0;
        m_held = m_seized && ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0
                 && waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status);
    }
    ~InterfaceThreadHold()
    {
        if (m_seized) {
            ptrace(PTRACE_DETACH, m_pid, nullptr, nullptr);
        }
    }
    InterfaceThreadHold(const InterfaceThreadHold&) = delete;
    InterfaceThreadHold& operator=(const InterfaceThreadHold&) = delete;

    bool held() const { return m_held; }
    // Waits until the thread has been held that long in all.
    void releaseAfter(int milliseconds)
    {
        while (m_timer.elapsed() < milliseconds) {
            QThread::msleep(5);
        }
    }

private:
    pid_t m_pid;
    QElapsedTimer m_timer;
    bool m_seized = false;
    bool m_held = false;
};

class KestruneOverlayTest : public testing::Test {
protected:
    void SetUp() override
    {
        xdotool({"mousemove", "960", "540"});
        ASSERT_TRUE(app.start()) << app.logText();
    }

    // Presses a capture chord and waits until the covers are up and take input.
    bool openOverlay(const QString& chord, int count = 1)
    {
        if (!xdotool({"key", chord}) || !app.waitForLine(QStringLiteral("Kestrune overlay: cover "), count)) {
            return false;
        }
        // The key cover asks for the keyboard until the server grants it (a few tries 20 ms apart);
        // a loaded machine may need some of them.
        app.drain(600);
        return true;
    }

    KestruneTest::KestruneProcess app;
};

} // namespace

TEST_F(KestruneOverlayTest, AnAreaDragLandsTheFrozenAreaAsFileClipboardHistoryAndCard)
{
    // Inside the area to be dragged; it changes colour once the covers are up, which the capture
    // must not see.
    TestWindow window({.geometry = QRect(150, 150, 200, 100), .rgb = 0x20a040});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+2"))) << app.logText();
    ASSERT_TRUE(window.setColor(0xc02020));

    ASSERT_TRUE(xdotool(drag({100, 100}, {400, 300})));
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(300, 200));
    EXPECT_EQ(pixelsOtherThan(file.copy(50, 50, 200, 100), 0x20a040), 0) << "the frozen colour, not the new one";

    const QImage copied = QImage::fromData(clipboard(QStringLiteral("image/png")), "PNG");
    EXPECT_EQ(copied.convertToFormat(QImage::Format_ARGB32), file.convertToFormat(QImage::Format_ARGB32));

    const QString path = app.desktopFiles().constFirst();
    const auto recent = KestruneKit::CaptureHistoryStore(QUrl::fromLocalFile(QFileInfo(app.historyFile()).path()))
                            .mostRecent();
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->fileURL, QUrl::fromLocalFile(path));
    EXPECT_EQ(recent->pixelWidth, 300);
    EXPECT_EQ(recent->pixelHeight, 200);

    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: shown ("))) << app.logText();
    EXPECT_TRUE(QDir(app.desktop()).entryList({QStringLiteral(".kestrune-*")}, QDir::Files | QDir::Hidden).isEmpty());
    // The shutter played (or said in one line that it could not) before the card showed; the sound
    // library underneath wrote nothing of its own into the log.
    EXPECT_TRUE(app.lines().filter(QRegularExpression(QStringLiteral("^ALSA lib"))).isEmpty()) << app.logText();
}

TEST_F(KestruneOverlayTest, TheCornerCardOfTheLastCaptureIsNotInTheNextOne)
{
    // Under the corner where the card of the first capture comes to rest (bottom right).
    TestWindow window({.geometry = QRect(1500, 800, 420, 280), .rgb = 0x4060a0});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+2"))) << app.logText();
    ASSERT_TRUE(xdotool(drag({100, 100}, {200, 200})));
    ASSERT_FALSE(app.deliveredImage(1).isNull()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: shown ("))) << app.logText();
    app.drain(500); // slid in and at rest

    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+2"), 2)) << app.logText();
    ASSERT_TRUE(xdotool(drag({1520, 820}, {1910, 1070})));
    const QImage corner = app.deliveredImage(2);
    ASSERT_FALSE(corner.isNull()) << app.logText();
    EXPECT_EQ(corner.size(), QSize(390, 250));
    EXPECT_EQ(pixelsOtherThan(corner, 0x4060a0), 0) << "the card was out of the way while the screen froze";
}

TEST_F(KestruneOverlayTest, EscapeDismissesTheCoversAndFreesTheGateWhileTheyKeepTheKeyboard)
{
    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+2"))) << app.logText();
    // The covers hold the keyboard: another capture chord goes to them, never to a second capture.
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+8"}));
    app.drain(300);
    EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune overlay: present mode")).size(), 1) << app.logText();

    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"))) << app.logText();
    // The gate is free again: the next chord opens the overlay at once.
    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+8"), 2)) << app.logText();
    EXPECT_TRUE(app.lines().contains(QStringLiteral("Kestrune overlay: present mode screen"))) << app.logText();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"), 2)) << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("gate busy"))) << app.logText();
    EXPECT_TRUE(app.desktopFiles().isEmpty());
}

TEST_F(KestruneOverlayTest, AClickMadeStraightAfterTheChordReachesTheOverlayWhileTheInterfaceIsBusy)
{
    TestWindow window({.geometry = QRect(600, 200, 320, 240), .rgb = 0x3080c0});
    ASSERT_NE(window.id(), 0u);
    // Each chord with a click 20 ms after it, while kestrune's interface thread is held still for
    // half a second (as a long task on it would keep it): the click lands in the overlay as if made
    // once the covers were up, never in the window beneath.
    const struct {
        const char* chord;
        QPoint click;
        QString outcome;
    } cases[] = {
        {"ctrl+shift+7", {700, 300}, QStringLiteral("Kestrune capture: window %1 320x240").arg(window.id())},
        {"ctrl+shift+9", {1300, 800}, QString()},
        {"ctrl+shift+8", {1300, 800}, QStringLiteral("Kestrune capture: delivery complete")},
    };
    int round = 0;
    int delivered = 0;
    for (const auto& each : cases) {
        ++round;
        SCOPED_TRACE(each.chord);
        ASSERT_TRUE(xdotool({"mousemove", "960", "540"}));
        bool sent = false;
        {
            InterfaceThreadHold busy(pid_t(app.process().processId()));
            ASSERT_TRUE(busy.held());
            sent = xdotool({"keydown", each.chord, "sleep", "0.02", "mousemove", QString::number(each.click.x()),
                            QString::number(each.click.y()), "click", "1", "keyup", each.chord});
            busy.releaseAfter(500);
        }
        ASSERT_TRUE(sent);
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: trigger tap gesture adopted (complete)"), round))
            << app.logText();
        // The click was kept by the hot-key service from the chord on, until the overlay took it.
        const QString taken = QStringLiteral("Kestrune overlay: trigger tap took the pointer held since the hot key");
        EXPECT_EQ(app.lines().filter(taken).size(), round) << app.logText();
        if (!each.outcome.isEmpty()) {
            EXPECT_TRUE(app.waitForLine(each.outcome)) << app.logText();
            EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), ++delivered))
                << app.logText();
            // The capture ends with its card; the next chord comes after it.
            EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: shown ("), delivered)) << app.logText();
        } else {
            // A click on the bare desktop picks nothing to scroll: the overlay stays until Escape.
            ASSERT_TRUE(app.waitForOverlay(round)) << app.logText();
            ASSERT_TRUE(xdotool({"key", "Escape"}));
            ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"))) << app.logText();
        }
        // The next chord once the covers have let go of the keyboard: the interface thread, held
        // still then, could not let go of it for the chord.
        ASSERT_TRUE(KestruneTest::waitUntil([] { return KestruneTest::keyboardFree(); }, 10000)) << app.logText();
    }
    EXPECT_EQ(app.desktopFiles().size(), 2) << app.logText();
}

TEST_F(KestruneOverlayTest, AStoppedKestruneLeavesThePointerAndKeyboardToTheDesktopAfterEveryCaptureChord)
{
    KestruneTest::Bystander other(QRect(1300, 100, 300, 200));
    ASSERT_TRUE(other.ready());
    // Every chord that opens the overlay, pressed while kestrune is stopped (Ctrl+Z in its
    // terminal, a debugger): another application's pointer moves and its keyboard types at once.
    const char* chords[] = {"ctrl+shift+2", "ctrl+shift+7", "ctrl+shift+8", "ctrl+shift+9",
                            "ctrl+shift+0", "ctrl+shift+5", "ctrl+shift+6"};
    int round = 0;
    for (const char* chord : chords) {
        SCOPED_TRACE(chord);
        ++round;
        other.focus();
        const auto pid = pid_t(app.process().processId());
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        const bool sent = xdotool({"key", chord});
        const qint64 moved = sent ? other.millisecondsUntilPointerAt(QPoint(900 + 10 * round, 500), 3000) : -1;
        const qint64 typed = sent ? other.millisecondsUntilKeyTyped(3000) : -1;
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        std::printf("kestrune stopped, after %s: pointer moved in %lld ms, key typed in %lld ms\n", chord,
                    static_cast<long long>(moved), static_cast<long long>(typed));
        ASSERT_TRUE(sent);
        // Whatever a stopped kestrune held would stay held until it runs again.
        EXPECT_GE(moved, 0);
        EXPECT_GE(typed, 0);
        // Running again, it answers the chord it was sent as usual.
        ASSERT_TRUE(app.waitForOverlay(round)) << app.logText();
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"), round)) << app.logText();
    }
    EXPECT_TRUE(app.desktopFiles().isEmpty());
}

TEST_F(KestruneOverlayTest, AClickInWindowModeCapturesExactlyThatWindow)
{
    TestWindow window({.geometry = QRect(600, 200, 320, 240), .rgb = 0x3080c0});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+7"))) << app.logText();
    ASSERT_TRUE(xdotool({"mousemove", "690", "290", "mousemove", "700", "300"}));
    app.drain(300);
    ASSERT_TRUE(xdotool({"click", "1"}));
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(320, 240));
    EXPECT_EQ(pixelsOtherThan(file, 0x3080c0), 0);
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune capture: window %1 320x240").arg(window.id())));
}

TEST_F(KestruneOverlayTest, AClickInScreenModeCapturesTheWholeDisplayUnderIt)
{
    // On the last monitor, so the display under the pointer (not the first one) is the one taken.
    const int left = (fixtureMonitors() - 1) * 1920;
    TestWindow window({.geometry = QRect(left + 300, 200, 240, 160), .rgb = 0x7050a0});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+8"))) << app.logText();
    ASSERT_TRUE(xdotool({"mousemove", QString::number(left + 900), "700", "click", "1"}));
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(1920, 1080));
    EXPECT_EQ(pixelsOtherThan(file.copy(300, 200, 240, 160), 0x7050a0), 0);
}

TEST_F(KestruneOverlayTest, CopyTextPutsTheRecognisedLinesOnTheClipboardJoinedByRow)
{
    // Two pieces of text on the first row, far apart, and a second row below them.
    TextWindow text(QRect(100, 450, 900, 160), {{QStringLiteral("Kestrune copies"), {20, 55}},
                                                {QStringLiteral("beside"), {700, 55}},
                                                {QStringLiteral("the second line"), {20, 130}}});
    text.show();
    ASSERT_TRUE(KestruneTest::waitUntil([&] { return text.windowHandle() && text.windowHandle()->isExposed(); }));
    KestruneTest::waitUntil([] { return false; }, 200); // painted and flushed

    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+0"))) << app.logText();
    ASSERT_TRUE(xdotool(drag({100, 450}, {1000, 610})));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: copied "), 1, 30000)) << app.logText();
    EXPECT_EQ(QString::fromUtf8(clipboard()), QStringLiteral("Kestrune copies beside\nthe second line"));
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune copies"))) << "recognised text never reaches the log";
    EXPECT_TRUE(app.desktopFiles().isEmpty());
}

TEST_F(KestruneOverlayTest, MeasuringReadsTheDistanceAndEnterCopiesItWithTheColour)
{
    TestWindow window({.geometry = QRect(90, 90, 40, 40), .rgb = 0x3366cc});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(openOverlay(QStringLiteral("ctrl+shift+2"))) << app.logText();
    ASSERT_TRUE(xdotool({"key", "m"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: mode -> measure"))) << app.logText();
    ASSERT_TRUE(xdotool({"mousemove", "100", "100", "click", "1", "mousemove", "103", "104"}));
    app.drain(200);
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: measure copied"))) << app.logText();
    EXPECT_EQ(QString::fromUtf8(clipboard()), QStringLiteral("DX 3  DY 4  D 5.0 · #3366CC"));
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"))) << app.logText();
}

// The press made straight after a capture chord, on the real kestrune: one made within the second
// after the chord reaches the overlay however long the interface thread takes to open it; one made
// later than that, or while kestrune was stopped, never becomes a capture, also when the overlay or
// a delayed capture's grab of the button was already up; one made while the interface thread was
// merely busy is still taken.
#include "tests/support/Bystander.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>

using KestruneTest::TestWindow;
using KestruneTest::xdotool;

namespace {

// The server's key repeat off while it lives, as it was afterwards.
class KeysNotRepeating {
public:
    KeysNotRepeating()
    {
        xcb_get_keyboard_control_reply_t* reply =
            xcb_get_keyboard_control_reply(m_connection, xcb_get_keyboard_control(m_connection), nullptr);
        m_was = reply != nullptr ? uint32_t(reply->global_auto_repeat) : uint32_t(XCB_AUTO_REPEAT_MODE_ON);
        std::free(reply);
        set(XCB_AUTO_REPEAT_MODE_OFF);
    }
    ~KeysNotRepeating()
    {
        set(m_was);
        xcb_disconnect(m_connection);
    }
    KeysNotRepeating(const KeysNotRepeating&) = delete;
    KeysNotRepeating& operator=(const KeysNotRepeating&) = delete;

private:
    void set(uint32_t mode)
    {
        xcb_change_keyboard_control(m_connection, XCB_KB_AUTO_REPEAT_MODE, &mode);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    xcb_connection_t* m_connection = xcb_connect(nullptr, nullptr);
    uint32_t m_was = XCB_AUTO_REPEAT_MODE_ON;
};

class KestruneHeldPressTest : public testing::Test {
protected:
    void SetUp() override
    {
        xdotool({"mousemove", "960", "540"});
        // A delayed capture waits three seconds, as the user's settings file has it.
        QDir().mkpath(QFileInfo(app.settingsPath()).path());
        QFile settings(app.settingsPath());
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{"delayedCaptureSeconds", 3}}).toJson());
        settings.close();
        // kestrune that keeps its interface thread busy at a hot key, or holds its covers back,
        // while the test's hold files exist.
        app.setExecutable(QStringLiteral(KESTRUNE_HOLDS));
        app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_COVERS"), coversHold());
        app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_HOTKEYS"), hotkeysHold());
        app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_INTERFACE"), interfaceHold());
        ASSERT_TRUE(app.start()) << app.logText();
    }

    QString interfaceHold() const { return QFileInfo(app.home()).path() + QStringLiteral("/hold-interface"); }

    QString coversHold() const { return QFileInfo(app.home()).path() + QStringLiteral("/hold-covers"); }
    QString hotkeysHold() const { return QFileInfo(app.home()).path() + QStringLiteral("/hold-hotkeys"); }

    // The pointer back in the middle and the hold file made, for the next round.
    static bool startRound(const QString& holdFile)
    {
        QFile hold(holdFile);
        return xdotool({"mousemove", "960", "540"}) && hold.open(QIODevice::WriteOnly);
    }

    // The chord, then the covers up and taking input.
    bool openOverlay(const char* chord, int count)
    {
        if (!xdotool({"mousemove", "960", "540", "key", chord})
            || !app.waitForOverlay(count)) {
            return false;
        }
        return true;
    }

    // kestrune stopped for `stoppedFor` milliseconds, with the gesture made 100 ms into the stop.
    bool stopAround(const QStringList& gesture, int stoppedFor)
    {
        const auto pid = pid_t(app.process().processId());
        QElapsedTimer timer;
        timer.start();
        if (kill(pid, SIGSTOP) != 0) {
            return false;
        }
        sleepUntil(timer, 100);
        const bool made = xdotool(gesture);
        sleepUntil(timer, stoppedFor);
        return kill(pid, SIGCONT) == 0 && made;
    }

    static QStringList drag(QPoint from, QPoint to)
    {
        const QPoint middle = (from + to) / 2;
        return {"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1",
                "mousemove", QString::number(middle.x()), QString::number(middle.y()),
                "mousemove", QString::number(to.x()), QString::number(to.y()), "mouseup", "1"};
    }

    static void sleepUntil(const QElapsedTimer& timer, qint64 milliseconds)
    {
        while (timer.elapsed() < milliseconds) {
            QThread::msleep(2);
        }
    }

    KestruneTest::KestruneProcess app;
};

} // namespace

TEST_F(KestruneHeldPressTest, ADragMadeJustAfterTheChordWhileTheInterfaceIsBusyStartsTheSelectionWhereItWasPressed)
{
    // The interface thread stays busy in the hot key's handling for longer than the second the
    // pointer is held for, as a long task on it would keep it; a press 50 ms after the chord (its
    // key still down), then a drag to 200x150 points further on, all made while it is busy.
    const struct {
        const char* chord;
        int busyFor;
    } cases[] = {{"ctrl+shift+2", 1600}, {"ctrl+shift+2", 300}};
    int round = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.busyFor);
        ++round;
        ASSERT_TRUE(startRound(hotkeysHold()));
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(xdotool({"keydown", each.chord, "sleep", "0.05", "mousemove", "300", "300", "mousedown", "1",
                             "mousemove", "400", "400", "mousemove", "500", "450", "mouseup", "1", "keyup",
                             each.chord}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune shell: hot key held by the test hold file"), round))
            << app.logText();
        sleepUntil(timer, each.busyFor);
        ASSERT_TRUE(QFile::remove(hotkeysHold()));
        const QImage file = app.deliveredImage(round);
        ASSERT_FALSE(file.isNull()) << app.logText();
        // The selection began at the press, not wherever the pointer was once the covers were up.
        EXPECT_EQ(file.size(), QSize(200, 150)) << app.logText();
        EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune overlay: trigger tap gesture adopted (")).size(), round)
            << app.logText();
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: shown ("), round)) << app.logText();
        app.drain(400);
    }
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune hotkeys: press "))) << app.logText();
}

TEST_F(KestruneHeldPressTest, APressMadeWhileTheChordsKeyIsDownNeverReachesTheWindowBeneathBeforeKestruneReadsTheChord)
{
    // Kestrune stopped, so the chord stays unread however long the test takes: the real cause of a
    // chord read late, as a loaded machine reads it a few tens of milliseconds late.
    KestruneTest::Bystander beneath(QRect(200, 200, 400, 400));
    ASSERT_TRUE(beneath.ready());
    // A key held past the repeat delay repeats, and its repeat lets the grab, and the pointer, go.
    KeysNotRepeating steady;
    const auto pid = pid_t(app.process().processId());
    const QStringList gesture = drag({300, 300}, {500, 450});
    const struct {
        const char* name;
        bool letGoWhileStopped; // the chord's key let go before kestrune runs again
    } cases[] = {
        {"key let go while stopped", true},
        {"key still down once running", false},
    };
    int round = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ++round;
        ASSERT_TRUE(xdotool({"mousemove", "960", "540"}));
        const int before = beneath.buttonPresses();
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        bool sent = xdotool(QStringList{"keydown", "ctrl+shift+2"} + gesture);
        if (each.letGoWhileStopped) {
            sent = sent && xdotool({"keyup", "ctrl+shift+2"});
            // A stopped kestrune holds nothing of the desktop once the key is up: the press reaches
            // the window beneath while kestrune is still stopped.
            EXPECT_TRUE(KestruneTest::waitUntil([&] { return beneath.buttonPresses() == before + 1; }, 10000));
        } else {
            // The pointer waits for kestrune while the key is down.
            EXPECT_EQ(beneath.buttonPresses(), before);
        }
        // Stopped for longer than a press may sit unread and still count.
        QThread::msleep(700);
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        sent = sent && (each.letGoWhileStopped || xdotool({"keyup", "ctrl+shift+2"}));
        ASSERT_TRUE(sent);
        ASSERT_TRUE(app.waitForOverlay(round)) << app.logText();
        if (!each.letGoWhileStopped) {
            // Kept back for kestrune, it reached it with the chord; made while kestrune was stopped,
            // it is dropped, never taken for a selection.
            EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune hotkeys: press "), 1)) << app.logText();
        }
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"), round)) << app.logText();
        EXPECT_EQ(beneath.buttonPresses(), before + (each.letGoWhileStopped ? 1 : 0));
    }
    EXPECT_FALSE(app.log().contains(QStringLiteral("trigger tap gesture adopted"))) << app.logText();
    EXPECT_TRUE(app.desktopFiles().isEmpty()) << app.logText();
}

TEST_F(KestruneHeldPressTest, APressMadeWhileKestruneWasStoppedOrPastTheSecondNeverBecomesACapture)
{
    TestWindow window({.geometry = QRect(600, 200, 320, 240), .rgb = 0x3080c0});
    ASSERT_NE(window.id(), 0u);
    // Each time the window-mode chord, its presentation held before the covers (the interface
    // thread busy), kestrune stopped once the overlay has the pointer the hot key held, and a click
    // on the window while it is stopped; then it runs again and the covers come up.
    const struct {
        const char* name;
        int stoppedFor;   // milliseconds, 0: never stopped
        int clickAt;      // milliseconds into the stop (or after the overlay took the pointer)
        bool adopted;
    } cases[] = {
        {"running, click within the second", 0, 100, true},
        {"stopped, click within the second", 900, 100, false},
        {"stopped, click past the second", 1600, 1200, false},
    };
    int round = 0;
    int delivered = 0;
    int dropped = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ++round;
        ASSERT_TRUE(startRound(coversHold()));
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+7"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: covers held by the test hold file"), round))
            << app.logText();
        ASSERT_TRUE(app.lines()
                        .filter(QStringLiteral("Kestrune overlay: trigger tap took the pointer held since the hot key"))
                        .size()
                    == round)
            << app.logText();
        const auto pid = pid_t(app.process().processId());
        QElapsedTimer timer;
        timer.start();
        if (each.stoppedFor > 0) {
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
        }
        sleepUntil(timer, each.clickAt);
        const bool clicked = xdotool({"mousemove", "700", "300", "click", "1"});
        sleepUntil(timer, each.stoppedFor);
        if (each.stoppedFor > 0) {
            ASSERT_EQ(kill(pid, SIGCONT), 0);
        }
        ASSERT_TRUE(clicked);
        app.drain(300);
        ASSERT_TRUE(QFile::remove(coversHold()));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "), round)) << app.logText();
        const QString adopted = QStringLiteral("Kestrune overlay: trigger tap gesture adopted (");
        if (each.adopted) {
            ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: window %1 320x240").arg(window.id())))
                << app.logText();
            ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), ++delivered))
                << app.logText();
            EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: shown ("), delivered)) << app.logText();
            app.drain(400);
        } else {
            // The press is dropped by the hot key's thread, and the overlay waits for a new one.
            EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune hotkeys: press ")).size(), ++dropped)
                << app.logText();
            ASSERT_TRUE(app.waitForOverlay(round)) << app.logText();
            ASSERT_TRUE(xdotool({"key", "Escape"}));
            ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"), round))
                << app.logText();
        }
        EXPECT_EQ(app.lines().filter(adopted).size(), delivered) << app.logText();
        EXPECT_EQ(app.desktopFiles().size(), delivered) << app.logText();
    }
}

TEST_F(KestruneHeldPressTest, AGestureMadeWhileKestruneWasStoppedWithTheOverlayUpIsDroppedAndAFreshOneCaptures)
{
    TestWindow window({.geometry = QRect(600, 200, 320, 240), .rgb = 0x3080c0});
    ASSERT_NE(window.id(), 0u);
    const QStringList click = {"mousemove", "700", "300", "click", "1"};
    const QStringList dragOverWindow = drag(QPoint(620, 220), QPoint(820, 370));
    // Each time the overlay is up and taking input before kestrune is stopped (in one case with a
    // selection placed from the keyboard), a click, a drag or Return made while kestrune is
    // stopped, then once it runs again the same made afresh (a recording's is not: the overlay is
    // dismissed instead).
    const struct {
        const char* name;
        const char* chord;
        QStringList before;
        QStringList gesture;
        QSize captured; // empty: no fresh capture
    } cases[] = {
        {"window, a click", "ctrl+shift+7", {}, click, QSize(320, 240)},
        {"area, a drag", "ctrl+shift+2", {}, dragOverWindow, QSize(200, 150)},
        {"area, Return on a placed selection", "ctrl+shift+2", {"key", "Right"}, {"key", "Return"}, QSize(1, 1)},
        {"screen, a click", "ctrl+shift+8", {}, click, QSize(1920, 1080)},
        {"recording, a drag", "ctrl+shift+5", {}, dragOverWindow, QSize()},
    };
    const QString dropped = QStringLiteral("made while Kestrune was stopped");
    int round = 0;
    int delivered = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ++round;
        ASSERT_TRUE(openOverlay(each.chord, round)) << app.logText();
        if (!each.before.isEmpty()) {
            ASSERT_TRUE(xdotool(each.before));
            app.drain(200);
        }
        ASSERT_TRUE(stopAround(each.gesture, 800));
        app.drain(800);
        // Dropped with its drags and release, one line for it, and the overlay still up.
        EXPECT_EQ(app.lines().filter(dropped).size(), round) << app.logText();
        EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune overlay: dismiss")).size(), round - 1) << app.logText();
        EXPECT_EQ(app.desktopFiles().size(), delivered) << app.logText();
        EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune recording: stream started"))) << app.logText();
        if (each.captured.isEmpty()) {
            ASSERT_TRUE(xdotool({"key", "Escape"}));
            ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"), round)) << app.logText();
            continue;
        }
        ASSERT_TRUE(xdotool(each.gesture));
        const QImage file = app.deliveredImage(++delivered);
        ASSERT_FALSE(file.isNull()) << app.logText();
        EXPECT_EQ(file.size(), each.captured) << app.logText();
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: shown ("), delivered)) << app.logText();
        app.drain(400);
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        app.drain(300);
    }
    EXPECT_EQ(app.lines().filter(dropped).size(), round) << app.logText();
}

TEST_F(KestruneHeldPressTest, AClickOnTheOverlayWhileTheInterfaceIsBusyIsStillTaken)
{
    TestWindow window({.geometry = QRect(600, 200, 320, 240), .rgb = 0x3080c0});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(openOverlay("ctrl+shift+7", 1)) << app.logText();
    // The interface thread held for longer than a stop the overlay would drop a press for, and the
    // click made while it is held.
    QFile hold(interfaceHold());
    ASSERT_TRUE(hold.open(QIODevice::WriteOnly));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune shell: interface held by the test hold file"))) << app.logText();
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(xdotool({"mousemove", "700", "300", "click", "1"}));
    sleepUntil(timer, 1200);
    ASSERT_TRUE(QFile::remove(interfaceHold()));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: window %1 320x240").arg(window.id()))) << app.logText();
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(320, 240));
    EXPECT_FALSE(app.log().contains(QStringLiteral("made while Kestrune was stopped"))) << app.logText();
}

TEST_F(KestruneHeldPressTest, ADragMadeWhileKestruneWasStoppedWithTheDelayedCapturesGrabUpIsDroppedAndAFreshOneCaptures)
{
    TestWindow window({.geometry = QRect(600, 200, 320, 240), .rgb = 0x3080c0});
    ASSERT_NE(window.id(), 0u);
    // The countdown ends and the presentation's own grab of the button listens, its covers held
    // back; kestrune is stopped then, and a drag made over the window.
    ASSERT_TRUE(startRound(coversHold()));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+3"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: covers held by the test hold file"), 1, 8000))
        << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("trigger tap took the pointer held since the hot key")));
    const QStringList dragOverWindow = drag(QPoint(620, 220), QPoint(820, 370));
    ASSERT_TRUE(stopAround(dragOverWindow, 800));
    app.drain(300);
    ASSERT_TRUE(QFile::remove(coversHold()));
    ASSERT_TRUE(app.waitForOverlay()) << app.logText();
    EXPECT_EQ(app.lines().filter(QStringLiteral("made while Kestrune was stopped")).size(), 1) << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune overlay: trigger tap gesture adopted ("))) << app.logText();
    EXPECT_TRUE(app.desktopFiles().isEmpty()) << app.logText();
    // The overlay is up for a fresh drag.
    ASSERT_TRUE(xdotool(dragOverWindow));
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(200, 150)) << app.logText();
}

// The real kestrune on the fixture's display with a tray host (trayer): launch order, the tray
// card, global hot keys pressed through XTest, a chord another client holds, and SIGTERM.
#include "app/shell/AppDelegate.h"
#include "platform/hotkeys/GlobalHotkeys.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <xkbcommon/xkbcommon-keysyms.h>

namespace {

void xdotool(const QStringList& arguments)
{
    ASSERT_TRUE(KestruneTest::xdotool(arguments)) << arguments.join(' ').toStdString();
}

class KestruneTrayTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_tray.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                                 "120", "--height", "24", "--SetDockType", "true"});
        ASSERT_TRUE(m_tray.waitForStarted(5000));
    }

    void TearDown() override
    {
        m_tray.kill();
        m_tray.waitForFinished(5000);
    }

    void startKestrune() { ASSERT_TRUE(m_app.start()) << m_app.logText(); }
    bool waitForLine(const QString& text, int count = 1) { return m_app.waitForLine(text, count); }
    void drain(int milliseconds) { m_app.drain(milliseconds); }
    QStringList lines() const { return m_app.lines(); }

    // The centre of kestrune's icon inside the tray, once the tray has embedded it.
    std::optional<QPoint> trayIcon()
    {
        static const QRegularExpression icon(
            QStringLiteral(R"("Kestrune": \("kestrune" "Kestrune"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+))"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            QProcess tree;
            tree.start(QStringLiteral("xwininfo"), {"-root", "-tree"});
            tree.waitForFinished(5000);
            auto matches = icon.globalMatch(QString::fromUtf8(tree.readAllStandardOutput()));
            while (matches.hasNext()) {
                const auto match = matches.next();
                const int w = match.captured(1).toInt();
                const int h = match.captured(2).toInt();
                if (w <= 64 && h <= 64) {
                    return QPoint(match.captured(3).toInt() + w / 2, match.captured(4).toInt() + h / 2);
                }
            }
            QThread::msleep(100);
        }
        return std::nullopt;
    }

    QProcess m_tray;
    KestruneTest::KestruneProcess m_app;
};

} // namespace

TEST_F(KestruneTrayTest, LaunchesInOrderAndTheIconOpensAndClosesTheCard)
{
    startKestrune();
    const QStringList launch = lines();
    const auto kit = launch.indexOf("Kestrune kit: optimized scan loops true");
    const auto badge = launch.indexOf("Kestrune shell: status badge off");
    const auto updates = launch.indexOf("Kestrune updates: automatic checks off");
    ASSERT_GE(kit, 0) << m_app.logText();
    EXPECT_LT(kit, badge);
    EXPECT_LT(badge, updates);

    const auto icon = trayIcon();
    ASSERT_TRUE(icon) << "the tray never embedded kestrune's icon";
    xdotool({"mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1"});
    ASSERT_TRUE(waitForLine("Kestrune shell: popover shown card {{")) << m_app.logText();
    // The card hangs 5 points below the icon.
    static const QRegularExpression card(QStringLiteral(R"(card \{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\})"));
    const auto match = card.match(m_app.log());
    ASSERT_TRUE(match.hasMatch()) << m_app.logText();
    // Wider than 272 points, so that the chord chips ("Ctrl+Alt+Shift+7") leave their titles whole.
    EXPECT_GT(match.captured(3).toInt(), 272);
    EXPECT_LE(match.captured(3).toInt(), 400);
    EXPECT_GT(match.captured(2).toInt(), icon->y());
    EXPECT_LT(match.captured(2).toInt(), icon->y() + 40);
    drain(500); // the card fades in over a quarter of a second

    xdotool({"mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1"});
    ASSERT_TRUE(waitForLine("Kestrune shell: popover dismissed (")) << m_app.logText();
    drain(700);
    EXPECT_EQ(lines().filter("popover shown card").size(), 1) << m_app.logText();

    // Opened again, a capture chord closes it at once and reaches the dispatcher.
    xdotool({"mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1"});
    ASSERT_TRUE(waitForLine("popover shown card", 2)) << m_app.logText();
    drain(500);
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForLine("Kestrune shell: hotkey trigger area capture")) << m_app.logText();
    EXPECT_TRUE(waitForLine("Kestrune shell: popover dismissed (capture trigger)")) << m_app.logText();
}

// Started again from the desktop's menu, where nobody reads the terminal, Kestrune shows the
// running instance's card; the second process still says its line and ends.
TEST_F(KestruneTrayTest, ASecondStartShowsTheRunningInstancesCard)
{
    startKestrune();
    ASSERT_TRUE(trayIcon()) << "the tray never embedded kestrune's icon";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "card closed" : "card already open");
        QProcess second;
        second.setProcessEnvironment(m_app.process().processEnvironment());
        second.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
        ASSERT_TRUE(second.waitForFinished(20000)) << "the second start kept running";
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(QString::fromUtf8(second.readAllStandardError()).trimmed(),
                  QStringLiteral("Kestrune is already running on this display."));
        ASSERT_TRUE(waitForLine("Kestrune shell: second start, showing the card", round)) << m_app.logText();
        // An open card stays open: the request shows it, it does not toggle it.
        ASSERT_TRUE(waitForLine("Kestrune shell: popover shown card {{")) << m_app.logText();
        drain(700);
        EXPECT_EQ(lines().filter("popover shown card").size(), 1) << m_app.logText();
        EXPECT_EQ(lines().filter("popover dismissed").size(), 0) << m_app.logText();
    }
}

TEST_F(KestruneTrayTest, TheRightButtonOnTheIconDoesWhatTheLeftDoes)
{
    startKestrune();
    const auto icon = trayIcon();
    ASSERT_TRUE(icon) << "the tray never embedded kestrune's icon";
    const QString x = QString::number(icon->x());
    const QString y = QString::number(icon->y());
    // Each button opens the card and closes it again; the other button closes what one opened.
    const struct {
        const char* opens;
        const char* closes;
    } cases[] = {{"3", "3"}, {"1", "3"}, {"3", "1"}};
    int round = 0;
    for (const auto& each : cases) {
        ++round;
        SCOPED_TRACE(std::string("open with ") + each.opens + ", close with " + each.closes);
        xdotool({"mousemove", x, y, "click", each.opens});
        ASSERT_TRUE(waitForLine("Kestrune shell: popover shown card {{", round)) << m_app.logText();
        drain(500); // the card fades in over a quarter of a second
        xdotool({"mousemove", x, y, "click", each.closes});
        ASSERT_TRUE(waitForLine("Kestrune shell: popover dismissed (", round)) << m_app.logText();
        drain(700);
        EXPECT_EQ(lines().filter("popover shown card").size(), round) << m_app.logText();
    }
}

TEST_F(KestruneTrayTest, AClickOutsideTheApplicationClosesTheCard)
{
    startKestrune();
    const auto icon = trayIcon();
    ASSERT_TRUE(icon) << "the tray never embedded kestrune's icon";
    xdotool({"mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1"});
    ASSERT_TRUE(waitForLine("Kestrune shell: popover shown card {{")) << m_app.logText();
    drain(500);
    // The desktop's background: no window of ours, and the keyboard focus does not move.
    xdotool({"mousemove", "300", "700", "click", "1"});
    ASSERT_TRUE(waitForLine("Kestrune shell: popover dismissed (outside click other app)")) << m_app.logText();
}

TEST_F(KestruneTrayTest, CaptureChordsFireWithNumLockOnAndSigtermQuitsAtOnce)
{
    startKestrune();
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForLine("Kestrune shell: hotkey trigger area capture")) << m_app.logText();
    // The dispatcher claimed the gate and handed it to the overlay; a drag picks an area, whose
    // delivery ends the capture and frees the gate for the next chord.
    ASSERT_TRUE(waitForLine("Kestrune overlay: cover ")) << m_app.logText();
    drain(500);
    xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "200", "mousemove", "400", "300",
             "mouseup", "1"});
    ASSERT_TRUE(waitForLine("Kestrune capture: region {{100, 100}, {300, 200}} crop 300x200")) << m_app.logText();
    ASSERT_TRUE(waitForLine("Kestrune capture: delivery complete")) << m_app.logText();

    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+shift+2"});
    xdotool({"key", "Num_Lock"});
    ASSERT_TRUE(waitForLine("Kestrune shell: hotkey trigger area capture", 2)) << m_app.logText();
    ASSERT_TRUE(waitForLine("Kestrune overlay: cover ", 2)) << m_app.logText();
    drain(500);
    xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "200", "mousemove", "400", "300",
             "mouseup", "1"});
    ASSERT_TRUE(waitForLine("Kestrune capture: delivery complete", 2)) << m_app.logText();
    EXPECT_EQ(m_app.desktopFiles().size(), 2) << m_app.logText();
    EXPECT_FALSE(m_app.log().contains("gate busy")) << m_app.logText();

    // Nothing is being written, so the quit waits for nothing: it says nothing of waiting and ends
    // well before the wait for exports in flight would give up. (How long the process then takes to
    // end is the machine's business: under load it can take seconds.)
    const auto limit = std::chrono::milliseconds(Kestrune::AppDelegate::exportWaitLimit);
    QElapsedTimer timer;
    timer.start();
    m_app.process().terminate();
    ASSERT_TRUE(m_app.process().waitForFinished(KestruneTest::deadline(int(limit.count()) + 5000)));
    EXPECT_LT(timer.elapsed(), limit.count());
    EXPECT_EQ(m_app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_app.process().exitCode(), 0);
    m_app.drain(0);
    EXPECT_TRUE(lines().filter("Kestrune: quit").isEmpty()) << m_app.logText();
}

TEST_F(KestruneTrayTest, ChordHeldByAnotherClientIsReportedAsRefused)
{
    auto other = KestrunePlatform::GlobalHotkeys::createX11();
    ASSERT_EQ(other->grab(1, {XKB_KEY_8, KestrunePlatform::KeyChord::controlMask | KestrunePlatform::KeyChord::shiftMask}), 0);
    startKestrune();
    EXPECT_TRUE(lines().contains(
        "Kestrune shell: hotkey registration failed for overlay(KestruneKit.OverlayMode.screen) (status 10)"))
        << m_app.logText();
    // The other chords were registered all the same.
    xdotool({"key", "ctrl+shift+9"});
    EXPECT_TRUE(waitForLine("Kestrune shell: hotkey trigger scroll capture")) << m_app.logText();
}

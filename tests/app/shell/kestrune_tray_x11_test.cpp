// The real kestrune on the fixture's display with a tray host (trayer): launch order, the tray
// card, global hot keys pressed through XTest, a chord another client holds, and SIGTERM.
#include "platform/hotkeys/GlobalHotkeys.h"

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
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

class KestruneTrayTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_config.isValid());
        m_tray.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                                 "120", "--height", "24", "--SetDockType", "true"});
        ASSERT_TRUE(m_tray.waitForStarted(5000));
    }

    void TearDown() override
    {
        if (m_app.state() != QProcess::NotRunning) {
            m_app.terminate();
            m_app.waitForFinished(5000);
        }
        m_tray.kill();
        m_tray.waitForFinished(5000);
    }

    void startKestrune()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.insert("KESTRUNE_LOG_STDERR", "1");
        env.insert("XDG_CONFIG_HOME", m_config.path());
        // Captures the chords start land in a home of the test's own, never the user's.
        env.insert("HOME", m_config.filePath("home"));
        env.insert("XDG_DATA_HOME", m_config.filePath("home/.local/share"));
        env.insert("XDG_CACHE_HOME", m_config.filePath("home/.cache"));
        m_app.setProcessEnvironment(env);
        m_app.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
        ASSERT_TRUE(m_app.waitForStarted(10000));
        ASSERT_TRUE(waitForLine("Kestrune updates: automatic checks off")) << m_log.toStdString();
    }

    // Reads the log until a line holding `text` has appeared `count` times, for up to 10 s.
    bool waitForLine(const QString& text, int count = 1)
    {
        QElapsedTimer timer;
        timer.start();
        while (lines().filter(text).size() < count && timer.elapsed() < 10000) {
            m_app.waitForReadyRead(100);
            m_log += QString::fromUtf8(m_app.readAllStandardError());
        }
        return lines().filter(text).size() >= count;
    }

    // Lets the application run for a while and collects what it logged.
    void drain(int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            m_app.waitForReadyRead(50);
            m_log += QString::fromUtf8(m_app.readAllStandardError());
        }
    }

    QStringList lines() const { return m_log.split('\n', Qt::SkipEmptyParts); }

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

    QTemporaryDir m_config;
    QProcess m_tray;
    QProcess m_app;
    QString m_log;
};

} // namespace

TEST_F(KestruneTrayTest, LaunchesInOrderAndTheIconOpensAndClosesTheCard)
{
    startKestrune();
    const QStringList launch = lines();
    const auto kit = launch.indexOf("Kestrune kit: optimized scan loops true");
    const auto badge = launch.indexOf("Kestrune shell: status badge off");
    const auto updates = launch.indexOf("Kestrune updates: automatic checks off");
    ASSERT_GE(kit, 0) << m_log.toStdString();
    EXPECT_LT(kit, badge);
    EXPECT_LT(badge, updates);

    const auto icon = trayIcon();
    ASSERT_TRUE(icon) << "the tray never embedded kestrune's icon";
    xdotool({"mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1"});
    ASSERT_TRUE(waitForLine("Kestrune shell: popover shown card {{")) << m_log.toStdString();
    // The card hangs 5 points below the icon.
    static const QRegularExpression card(QStringLiteral(R"(card \{\{(-?\d+), (-?\d+)\}, \{272, (\d+)\}\})"));
    const auto match = card.match(m_log);
    ASSERT_TRUE(match.hasMatch()) << m_log.toStdString();
    EXPECT_GT(match.captured(2).toInt(), icon->y());
    EXPECT_LT(match.captured(2).toInt(), icon->y() + 40);
    drain(500); // the card fades in over a quarter of a second

    xdotool({"mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1"});
    ASSERT_TRUE(waitForLine("Kestrune shell: popover dismissed (")) << m_log.toStdString();
    drain(700);
    EXPECT_EQ(lines().filter("popover shown card").size(), 1) << m_log.toStdString();

    // Opened again, a capture chord closes it at once and reaches the dispatcher.
    xdotool({"mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1"});
    ASSERT_TRUE(waitForLine("popover shown card", 2)) << m_log.toStdString();
    drain(500);
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForLine("Kestrune shell: hotkey trigger area capture")) << m_log.toStdString();
    EXPECT_TRUE(waitForLine("Kestrune shell: popover dismissed (capture trigger)")) << m_log.toStdString();
}

TEST_F(KestruneTrayTest, CaptureChordsFireWithNumLockOnAndSigtermQuitsAtOnce)
{
    startKestrune();
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(waitForLine("Kestrune shell: hotkey trigger area capture")) << m_log.toStdString();
    // The dispatcher claimed the gate and handed it to the overlay; a drag picks an area, whose
    // delivery ends the capture and frees the gate for the next chord.
    ASSERT_TRUE(waitForLine("Kestrune overlay: cover ")) << m_log.toStdString();
    drain(500);
    xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "200", "mousemove", "400", "300",
             "mouseup", "1"});
    ASSERT_TRUE(waitForLine("Kestrune capture: region {{100, 100}, {300, 200}} crop 300x200")) << m_log.toStdString();
    ASSERT_TRUE(waitForLine("Kestrune capture: delivery complete")) << m_log.toStdString();

    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+shift+2"});
    xdotool({"key", "Num_Lock"});
    ASSERT_TRUE(waitForLine("Kestrune shell: hotkey trigger area capture", 2)) << m_log.toStdString();
    ASSERT_TRUE(waitForLine("Kestrune overlay: cover ", 2)) << m_log.toStdString();
    drain(500);
    xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "200", "mousemove", "400", "300",
             "mouseup", "1"});
    ASSERT_TRUE(waitForLine("Kestrune capture: delivery complete", 2)) << m_log.toStdString();
    EXPECT_EQ(QDir(m_config.filePath("home/Desktop")).entryList(QDir::Files).size(), 2) << m_log.toStdString();
    EXPECT_FALSE(m_log.contains("gate busy")) << m_log.toStdString();

    QElapsedTimer timer;
    timer.start();
    m_app.terminate();
    ASSERT_TRUE(m_app.waitForFinished(5000));
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(m_app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_app.exitCode(), 0);
    m_log += QString::fromUtf8(m_app.readAllStandardError());
    EXPECT_TRUE(lines().filter("Kestrune: quit").isEmpty()) << m_log.toStdString();
}

TEST_F(KestruneTrayTest, ChordHeldByAnotherClientIsReportedAsRefused)
{
    auto other = KestrunePlatform::GlobalHotkeys::createX11();
    ASSERT_EQ(other->grab(1, {XKB_KEY_8, KestrunePlatform::KeyChord::controlMask | KestrunePlatform::KeyChord::shiftMask}), 0);
    startKestrune();
    EXPECT_TRUE(lines().contains(
        "Kestrune shell: hotkey registration failed for overlay(KestruneKit.OverlayMode.screen) (status 10)"))
        << m_log.toStdString();
    // The other chords were registered all the same.
    xdotool({"key", "ctrl+shift+9"});
    EXPECT_TRUE(waitForLine("Kestrune shell: hotkey trigger scroll capture")) << m_log.toStdString();
}

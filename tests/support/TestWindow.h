#pragma once
// For x11 tests: windows of another process (kestrune_test_window) with a known colour, title,
// frame, type and process id, and a wait that keeps Qt's events flowing.
#include "tests/support/Deadlines.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QThread>

#include <cstdint>
#include <functional>

namespace KestruneTest {

// Polls `done` every 10 ms, processing Qt events between polls, for at most `timeoutMs` (stretched in
// slow builds).
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > deadline(timeoutMs)) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(10);
    }
    return true;
}

// Presses keys or moves and clicks the pointer through XTest (xdotool), as a user would; true
// when xdotool ran and succeeded.
inline bool xdotool(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// How many pixels of `image` are not the opaque colour 0xRRGGBB.
inline qint64 pixelsOtherThan(const QImage& image, std::uint32_t rgb)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    qint64 count = 0;
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            count += row[x] != (0xff000000u | rgb) ? 1 : 0;
        }
    }
    return count;
}

// How many monitors the fixture's display has: 2 (LEFT 1920x1080 at 0,0 and RIGHT 1920x1080 at
// 1920,0) on Xorg's dummy driver, 1 (1920x1080) where only Xvfb could be started.
inline int fixtureMonitors()
{
    return qEnvironmentVariableIntValue("KESTRUNE_TEST_MONITORS") == 2 ? 2 : 1;
}

// The fixture's whole screen.
inline QRect fixtureScreen()
{
    return QRect(0, 0, 1920 * fixtureMonitors(), 1080);
}

class TestWindow {
public:
    struct Setup {
        QRect geometry;
        std::uint32_t rgb = 0xff0000; // 0xRRGGBB
        QString title = QStringLiteral("Kestrune test window");
        QString type = QStringLiteral("normal"); // normal, dock or desktop
        QString appClass = QStringLiteral("KestruneTestWindow");
        bool decorated = false;
        bool withPid = true;
        // The X display to map it on; empty for the fixture's.
        QString display;
    };

    explicit TestWindow(const Setup& setup)
    {
        QStringList args = {QStringLiteral("--geometry"),
                            QStringLiteral("%1x%2+%3+%4")
                                .arg(setup.geometry.width())
                                .arg(setup.geometry.height())
                                .arg(setup.geometry.x())
                                .arg(setup.geometry.y()),
                            QStringLiteral("--color"),
                            QString::number(setup.rgb, 16),
                            QStringLiteral("--title"),
                            setup.title,
                            QStringLiteral("--type"),
                            setup.type,
                            QStringLiteral("--class"),
                            setup.appClass};
        if (setup.decorated) {
            args << QStringLiteral("--decorated");
        }
        if (!setup.withPid) {
            args << QStringLiteral("--no-pid");
        }
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_display = setup.display;
        if (!setup.display.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), setup.display);
            m_process.setProcessEnvironment(env);
        }
        m_process.start(QStringLiteral(KESTRUNE_TEST_WINDOW), args);
        if (!m_process.waitForStarted(deadline(5000))) {
            return;
        }
        const QByteArray line = readLine();
        bool ok = false;
        m_id = std::uint32_t(line.trimmed().toUInt(&ok, 16));
        if (!ok) {
            m_id = 0;
        }
    }

    ~TestWindow()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(2000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
        // The X server gives the next client the same window id at once; a window manager slow to
        // let go of this window would take the next test's window for it, frame and place included.
        if (m_id != 0) {
            waitUntil([this] { return !managed(); });
        }
    }

    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // The window's id; 0 when the program could not map it.
    std::uint32_t id() const { return m_id; }
    qint64 pid() const { return m_process.processId(); }

    // Refills the window; true once the X server has the new colour.
    bool setColor(std::uint32_t rgb)
    {
        m_process.write(QStringLiteral("color %1\n").arg(rgb, 6, 16, QLatin1Char('0')).toLatin1());
        return readLine().trimmed() == "ok";
    }

    // Asks for a new fixed size; true once the X server has the request (the window manager
    // applies it later).
    bool setSize(int width, int height)
    {
        m_process.write(QStringLiteral("size %1 %2\n").arg(width).arg(height).toLatin1());
        return readLine().trimmed() == "ok";
    }

private:
    // Whether the window manager still lists the window (_NET_CLIENT_LIST on the root window).
    bool managed() const
    {
        QProcess xprop;
        if (!m_display.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), m_display);
            xprop.setProcessEnvironment(env);
        }
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")});
        if (!xprop.waitForFinished(deadline(5000)) || xprop.exitCode() != 0) {
            return false;
        }
        const QString listed = QString::fromLatin1(xprop.readAllStandardOutput()).section(u'#', 1);
        for (const QString& id : listed.split(u',', Qt::SkipEmptyParts)) {
            if (id.trimmed().toUInt(nullptr, 16) == m_id) {
                return true;
            }
        }
        return false;
    }

    QByteArray readLine()
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < deadline(5000)) {
            m_process.waitForReadyRead(100);
        }
        return m_process.readLine();
    }

    QProcess m_process;
    QString m_display;
    std::uint32_t m_id = 0;
};

} // namespace KestruneTest

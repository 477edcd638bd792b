// Asks a real accessibility launcher on a private session bus of the test's own.
#include "platform/accessibility/AccessibilityBus.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

using namespace KestrunePlatform;

namespace {

class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        // The launcher keeps its state in the desktop settings (dconf): keep them in our folder.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("XDG_CONFIG_HOME", m_config.path());
        m_environment.insert("XDG_RUNTIME_DIR", m_config.path());
        m_daemon.setProcessEnvironment(m_environment);
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (m_daemon.waitForStarted(5000) && m_daemon.waitForReadyRead(5000)) {
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        }
    }

    ~PrivateSessionBus()
    {
        for (QProcess* process : {&m_launcher, &m_daemon}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QString address() const { return m_address; }

    bool startLauncher()
    {
        QProcessEnvironment environment = m_environment;
        environment.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
        m_launcher.setProcessEnvironment(environment);
        m_launcher.start("/usr/libexec/at-spi-bus-launcher", {});
        if (!m_launcher.waitForStarted(5000)) {
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            if (send({"org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", "string:IsEnabled"})) {
                return true;
            }
            QThread::msleep(50);
        }
        return false;
    }

    bool setEnabled(bool enabled)
    {
        return send({"org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                     enabled ? "variant:boolean:true" : "variant:boolean:false"});
    }

private:
    bool send(const QStringList& call) const
    {
        QProcess send;
        send.start("dbus-send", QStringList{"--bus=" + m_address, "--print-reply", "--dest=org.a11y.Bus",
                                            "/org/a11y/bus"} + call);
        return send.waitForFinished(5000) && send.exitStatus() == QProcess::NormalExit && send.exitCode() == 0;
    }

    QTemporaryDir m_config;
    QProcessEnvironment m_environment;
    QProcess m_daemon;
    QProcess m_launcher;
    QString m_address;
};

// The launcher hears its own setting change asynchronously: wait for it to tell the new state.
bool becomes(const QString& address, bool enabled)
{
    QElapsedTimer timer;
    timer.start();
    while (AccessibilityBus::isEnabled(address) != enabled) {
        if (timer.elapsed() > 5000) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

} // namespace

TEST(AccessibilityBusTest, FollowsTheLaunchersEnabledState)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    EXPECT_FALSE(AccessibilityBus::isEnabled(bus.address())); // no launcher on the bus
    ASSERT_TRUE(bus.startLauncher());
    EXPECT_FALSE(AccessibilityBus::isEnabled(bus.address())); // off in fresh settings
    ASSERT_TRUE(bus.setEnabled(true));
    EXPECT_TRUE(becomes(bus.address(), true));
    ASSERT_TRUE(bus.setEnabled(false));
    EXPECT_TRUE(becomes(bus.address(), false));
}

TEST(AccessibilityBusTest, WithoutABusItIsNotEnabled)
{
    EXPECT_FALSE(AccessibilityBus::isEnabled("unix:path=/nonexistent/kestrune-bus"));
}

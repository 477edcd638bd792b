#include "app/common/PermissionState.h"
#include "platform/accessibility/AccessibilityBus.h"
#include "platform/log/SystemLog.h"
#include "tests/support/AccessibilitySession.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

using namespace Kestrune;

namespace {

// A folder of stand-ins for the desktops' settings programs, alone on PATH; each writes the
// arguments it was started with to "<program>.args".
class PermissionStateTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bin.isValid());
        m_path = qgetenv("PATH");
        m_desktop = qgetenv("XDG_CURRENT_DESKTOP");
        qputenv("PATH", m_bin.path().toUtf8());
    }

    void TearDown() override
    {
        qputenv("PATH", m_path);
        qputenv("XDG_CURRENT_DESKTOP", m_desktop);
    }

    void install(const QString& program)
    {
        QFile script(m_bin.filePath(program));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"$@\" > \"%1.args.tmp\" && /bin/mv \"%1.args.tmp\" \"%1.args\"\n")
                         .arg(m_bin.filePath(program))
                         .toUtf8());
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // The arguments the program was started with, once it has run; none if it never ran.
    std::optional<QString> startedWith(const QString& program, int waitMilliseconds = 5000) const
    {
        QFile args(m_bin.filePath(program + ".args"));
        QElapsedTimer timer;
        timer.start();
        while (!args.exists() && timer.elapsed() < waitMilliseconds) {
            QThread::msleep(10);
        }
        if (!args.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return QString::fromUtf8(args.readAll()).trimmed();
    }

    // Grants accessibility on the session bus at `address` (the process's first use of its session
    // bus, which it keeps) and waits for what came of it; never answered from inside the call.
    static std::optional<AccessibilityGrant> grantOnBus(const QByteArray& address)
    {
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QObject context;
        std::optional<AccessibilityGrant> answered;
        grantAccessibility(&context, [&answered](AccessibilityGrant grant) { answered = grant; });
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
        EXPECT_FALSE(answered.has_value());
        QElapsedTimer timer;
        timer.start();
        while (!answered && timer.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return answered;
    }

    QTemporaryDir m_bin;
    QByteArray m_path;
    QByteArray m_desktop;
    KestrunePlatform::SystemLog::Capture m_log;
};

} // namespace

TEST_F(PermissionStateTest, TheCurrentDesktopsSettingsOpenAtThePage)
{
    install("gnome-control-center");
    install("systemsettings");
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    openDesktopSettings(SettingsPage::accessibility);
    EXPECT_EQ(startedWith("systemsettings"), "kcm_access");
    EXPECT_FALSE(startedWith("gnome-control-center", 200).has_value());

    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    openDesktopSettings(SettingsPage::microphone);
    EXPECT_EQ(startedWith("gnome-control-center"), "microphone");
}

TEST_F(PermissionStateTest, WithoutDesktopSettingsItLogs)
{
    openDesktopSettings(SettingsPage::accessibility);
    EXPECT_TRUE(m_log.contains("Kestrune shell: no desktop settings to open for accessibility"));
    m_log.clear();
    openDesktopSettings("camera");
    EXPECT_TRUE(m_log.lines().isEmpty());
}

TEST_F(PermissionStateTest, AGrantedPermissionOpensNothing)
{
    install("gnome-control-center");
    EXPECT_EQ(grantScreenRecording(), PermissionState::granted);
    EXPECT_FALSE(startedWith("gnome-control-center", 300).has_value());
}

TEST_F(PermissionStateTest, WithoutAnAccessibilityBusAccessibilityIsDeniedAndTheSettingsOpen)
{
    install("gnome-control-center");
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    EXPECT_EQ(grantOnBus("unix:path=/nonexistent/kestrune-bus"), std::optional(AccessibilityGrant::settingsOpened));
    EXPECT_EQ(startedWith("gnome-control-center"), "universal-access");
}

// Where the session runs an accessibility launcher with its switch off, granting turns the switch
// on itself: no settings program is needed, and none is opened.
TEST_F(PermissionStateTest, GrantingAccessibilityTurnsTheSessionsSwitchOn)
{
    // The bus's programs are found on the usual PATH; the settings programs only on the test's.
    qputenv("PATH", m_path);
    KestruneTest::AccessibilitySession session;
    qputenv("PATH", m_bin.path().toUtf8());
    ASSERT_TRUE(session.isValid()) << "no accessibility launcher";
    ASSERT_EQ(KestrunePlatform::AccessibilityBus::status("IsEnabled", session.sessionAddress()), std::optional(false));
    install("gnome-control-center");
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    EXPECT_EQ(grantOnBus(session.sessionAddress().toUtf8()), std::optional(AccessibilityGrant::turnedOn));
    EXPECT_EQ(KestrunePlatform::AccessibilityBus::status("IsEnabled", session.sessionAddress()), std::optional(true));
    EXPECT_TRUE(m_log.contains("Kestrune shell: accessibility bus turned on")) << m_log.lines().join('\n').toStdString();
    EXPECT_FALSE(startedWith("gnome-control-center", 300).has_value());
}

// With neither an accessibility service nor a settings program, the grant says nothing could be done.
TEST_F(PermissionStateTest, WithNeitherABusNorSettingsTheGrantIsUnavailable)
{
    EXPECT_EQ(grantOnBus("unix:path=/nonexistent/kestrune-bus"), std::optional(AccessibilityGrant::unavailable));
    EXPECT_TRUE(m_log.contains("Kestrune shell: no desktop settings to open for accessibility"));
}

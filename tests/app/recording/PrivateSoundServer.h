#pragma once
// For recording tests: a PulseAudio server of the test's own (no login session, no devices) with
// a null sink as its only and default output, reached through a socket in a private folder.
// Runs as root too (the server warns and carries on); HOME and the runtime folder are the
// test's own so no user's configuration or server is touched.
#include "tests/support/EndProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <optional>

#include <signal.h>

namespace KestruneTest {

class PrivateSoundServer {
public:
    PrivateSoundServer()
    {
        if (!m_folder.isValid()) {
            return;
        }
        const QString home = m_folder.filePath(QStringLiteral("home"));
        const QString runtime = m_folder.filePath(QStringLiteral("runtime"));
        QDir().mkpath(home);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_socket = m_folder.filePath(QStringLiteral("native"));
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), home);
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        m_environment.insert(QStringLiteral("PULSE_SERVER"), server());
        m_environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_process.setProcessEnvironment(m_environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("pulseaudio"),
                        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--disallow-exit"), QStringLiteral("--use-pid-file=no"),
                         QStringLiteral("--log-target=stderr"),
                         QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=%1").arg(m_socket),
                         QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=kestrune_test_null")});
        if (!m_process.waitForStarted(5000)) {
            return;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000 && m_process.state() == QProcess::Running) {
            if (QFileInfo(m_socket).exists() && pactl({QStringLiteral("info")})) {
                m_ready = pactl({QStringLiteral("set-default-sink"), QStringLiteral("kestrune_test_null")});
                return;
            }
            QThread::msleep(50);
        }
    }

    ~PrivateSoundServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            thaw();
            KestruneTest::endProcess(m_process);
        }
    }

    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool ready() const { return m_ready; }
    // Stops the server (SIGSTOP) as a wedged server would be: it keeps its socket and answers
    // nothing until thawed (SIGCONT).
    bool freeze() const { return signal(SIGSTOP); }
    bool thaw() const { return signal(SIGCONT); }
    // Ends the server at once, as a session's end would.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // The server's address as PULSE_SERVER takes it.
    QString server() const { return QStringLiteral("unix:") + m_socket; }
    // What the server said, for a failure message.
    QString output() { return QString::fromLocal8Bit(m_process.readAll()); }

    // Plays a sound file on the server's default output, in the background.
    void play(const QString& file, QProcess& player) const
    {
        player.setProcessEnvironment(m_environment);
        player.start(QStringLiteral("paplay"), {file});
    }

    // What pactl printed (a loaded module's index, say), or none when it failed.
    std::optional<QString> pactlOutput(const QStringList& arguments) const
    {
        QProcess tool;
        tool.setProcessEnvironment(m_environment);
        tool.start(QStringLiteral("pactl"), arguments);
        if (!tool.waitForFinished(5000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
            return std::nullopt;
        }
        return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
    }

    bool pactl(const QStringList& arguments) const
    {
        QProcess tool;
        tool.setProcessEnvironment(m_environment);
        tool.start(QStringLiteral("pactl"), arguments);
        return tool.waitForFinished(5000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

private:
    bool signal(int number) const
    {
        const qint64 pid = m_process.processId();
        return pid > 0 && ::kill(pid_t(pid), number) == 0;
    }

    QTemporaryDir m_folder;
    QString m_socket;
    QProcessEnvironment m_environment;
    QProcess m_process;
    bool m_ready = false;
};

} // namespace KestruneTest

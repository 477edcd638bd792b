#pragma once
// For AT-SPI tests: a private session bus of the test's own with the real accessibility launcher
// on it (which starts the accessibility bus), and helper applications that export their trees
// there. Nothing touches the user's buses or the X display's root window.
#include "platform/accessibility/AccessibilityReader.h"
#include "tests/support/EndProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <list>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace KestruneTest {

// Ends an accessibility launcher and then its session bus. The launcher ends the accessibility
// bus it started only when asked to quit: killed, it would leave that bus's daemon running after
// the test.
inline void endBusProcesses(QProcess& launcher, QProcess& daemon)
{
    for (QProcess* process : {&launcher, &daemon}) {
        endProcess(*process, 5000);
    }
}

class AccessibilitySession {
public:
    AccessibilitySession()
    {
        // The launcher keeps its state in the desktop settings (dconf): keep them in our folder.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.path());
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
        m_environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        m_daemon.setProcessEnvironment(m_environment);
        m_daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000)) {
            return;
        }
        m_sessionAddress = QString::fromUtf8(m_daemon.readLine()).trimmed();
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_sessionAddress);
        // Without a display the launcher leaves the shared X server's root window alone.
        QProcessEnvironment launcherEnvironment = m_environment;
        launcherEnvironment.remove(QStringLiteral("DISPLAY"));
        m_launcher.setProcessEnvironment(launcherEnvironment);
        m_launcher.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {});
        if (!m_launcher.waitForStarted(5000)) {
            return;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000 && m_busAddress.isEmpty()) {
            QProcess send;
            send.start(QStringLiteral("dbus-send"), {"--bus=" + m_sessionAddress, "--print-reply=literal",
                                                     "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
            if (send.waitForFinished(5000) && send.exitCode() == 0) {
                m_busAddress = QString::fromUtf8(send.readAllStandardOutput()).trimmed();
            } else {
                QThread::msleep(50);
            }
        }
        m_environment.insert(QStringLiteral("AT_SPI_BUS_ADDRESS"), m_busAddress);
        m_environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        m_environment.remove(QStringLiteral("NO_AT_BRIDGE"));
        m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }

    ~AccessibilitySession()
    {
        for (auto& helper : m_helpers) {
            ::kill(static_cast<pid_t>(helper->processId()), SIGCONT);
            helper->kill();
            helper->waitForFinished(5000);
        }
        m_helpers.clear();
        endBusProcesses(m_launcher, m_daemon);
    }

    bool isValid() const { return !m_sessionAddress.isEmpty() && !m_busAddress.isEmpty(); }
    QString sessionAddress() const { return m_sessionAddress; }
    QString busAddress() const { return m_busAddress; }
    // What a process needs to join the session and export its tree.
    QProcessEnvironment environment() const { return m_environment; }

    // Starts a helper and waits for its "ready <x window id>" line; the process, or none.
    QProcess* startHelper(const QString& program, const QStringList& arguments, quint32* windowId = nullptr)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, arguments);
        if (!process->waitForStarted(5000)) {
            return nullptr;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            // Only whole lines: a line read before its end arrives would leave that end as a
            // line of its own for the caller.
            if (!process->canReadLine()) {
                if (!process->waitForReadyRead(500) && process->state() == QProcess::NotRunning) {
                    return nullptr;
                }
                continue;
            }
            const QString line = QString::fromUtf8(process->readLine()).trimmed();
            if (line.startsWith(QStringLiteral("ready"))) {
                if (windowId) {
                    *windowId = line.section(' ', 1, 1).toUInt();
                }
                m_helpers.push_back(std::move(process));
                return m_helpers.back().get();
            }
        }
        return nullptr;
    }

    // The GTK window of a11y-gtk-window.py; `arguments` such as {"--depth", "64"}.
    QProcess* startGtkWindow(quint32* windowId = nullptr, const QStringList& arguments = {})
    {
        return startHelper(QStringLiteral("/usr/bin/python3"),
                           QStringList{qEnvironmentVariable("KESTRUNE_SOURCE_DIR")
                                       + QStringLiteral("/tests/support/a11y-gtk-window.py")}
                               + arguments,
                           windowId);
    }

private:
    QTemporaryDir m_folder;
    QProcessEnvironment m_environment;
    QProcess m_daemon;
    QProcess m_launcher;
    QString m_sessionAddress;
    QString m_busAddress;
    std::list<std::unique_ptr<QProcess>> m_helpers;
};

// The application element of a process, asked of the registry.
inline std::optional<KestrunePlatform::AccessibleElement> applicationOf(KestrunePlatform::AccessibilityReader& reader,
                                                                        qint64 pid)
{
    const auto timeout = KestrunePlatform::AccessibilityReader::Timeout(2000);
    QElapsedTimer timer;
    timer.start();
    // A helper registers its application a moment after it shows its window.
    while (timer.elapsed() < 10000) {
        if (const auto apps = reader.applications(timeout)) {
            for (const auto& app : *apps) {
                if (reader.processID(app.bus, timeout) == pid) {
                    return app;
                }
            }
        }
        QThread::msleep(50);
    }
    return std::nullopt;
}

// The first element breadth first under `root` whose accessible name is `name`.
inline std::optional<KestrunePlatform::AccessibleElement> findNamed(KestrunePlatform::AccessibilityReader& reader,
                                                                    const KestrunePlatform::AccessibleElement& root,
                                                                    const QString& name)
{
    const auto timeout = KestrunePlatform::AccessibilityReader::Timeout(2000);
    std::list<KestrunePlatform::AccessibleElement> queue{root};
    for (int visited = 0; !queue.empty() && visited < 5000; ++visited) {
        const auto current = queue.front();
        queue.pop_front();
        if (reader.name(current, timeout) == name) {
            return current;
        }
        if (const auto children = reader.children(current, timeout)) {
            queue.insert(queue.end(), children->begin(), children->end());
        }
    }
    return std::nullopt;
}

// The GTK helper window on an accessibility session of its own, with a reader of the test's own
// and the helper's application element.
struct GtkWindowOnBus {
    GtkWindowOnBus()
    {
        helper = session.isValid() ? session.startGtkWindow() : nullptr;
        if (helper) {
            reader = KestrunePlatform::makeDBusAccessibilityReader(session.sessionAddress());
            application = applicationOf(*reader, helper->processId());
        }
    }

    bool isValid() const { return application.has_value(); }

    AccessibilitySession session;
    QProcess* helper = nullptr;
    std::shared_ptr<KestrunePlatform::AccessibilityReader> reader;
    std::optional<KestrunePlatform::AccessibleElement> application;
};

} // namespace KestruneTest

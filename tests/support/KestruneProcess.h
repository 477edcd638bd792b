#pragma once
// For end-to-end x11 tests: the real kestrune executable on the fixture's display, in a home of the
// test's own (so captures, history and settings never touch the user's), with its log read from
// stderr.
#include "tests/support/Deadlines.h"
#include "tests/support/DeviceGrabs.h"
#include "tests/support/EndProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sched.h>

#include <algorithm>

namespace KestruneTest {

class KestruneProcess {
public:
    KestruneProcess() = default;
    KestruneProcess(const KestruneProcess&) = delete;
    KestruneProcess& operator=(const KestruneProcess&) = delete;

    ~KestruneProcess() { endProcess(m_process, 5000); }

    // Runs kestrune on `display` instead of the fixture's.
    void setDisplay(const QString& display) { m_display = display; }
    // Starts with the settings a first launch finds, so the welcome guide opens; by default the
    // guide counts as completed, so it stays out of the way of what a test looks at.
    void setFirstLaunch(bool firstLaunch) { m_firstLaunch = firstLaunch; }
    // kestrune's settings file, for a test to read, or to write before start().
    QString settingsPath() const { return m_root.filePath(QStringLiteral("config/Kestrune/settings.json")); }
    // Runs this executable (an installed copy) instead of the build's.
    void setExecutable(const QString& executable) { m_executable = executable; }
    // Sets a variable of kestrune's environment (a sound server, say); before start().
    void setEnvironment(const QString& name, const QString& value) { m_environment.insert(name, value); }

    // Starts kestrune and waits for the last of its launch lines; false when it did not get there.
    bool start()
    {
        if (!m_root.isValid()) {
            return false;
        }
        QDir().mkpath(home());
        // The private runtime folder (drag files, extracted sounds) is the test's own too.
        if (!QDir().mkpath(runtimeFolder())
            || !QFile::setPermissions(runtimeFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            return false;
        }
        if (!m_firstLaunch && !markGuideCompleted()) {
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("KESTRUNE_LOG_STDERR"), QStringLiteral("1"));
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
        if (!m_display.isEmpty()) {
            env.insert(QStringLiteral("DISPLAY"), m_display);
        }
        env.insert(m_environment);
        m_process.setProcessEnvironment(env);
        m_process.start(m_executable, {});
        return m_process.waitForStarted(deadline(10000)) && waitForLine(QStringLiteral("Kestrune updates: automatic checks off"));
    }

    // Sends SIGTERM and waits: true when kestrune then exited by itself with status 0.
    bool terminateCleanly(int timeoutMs = 10000)
    {
        m_process.terminate();
        const bool ended = m_process.waitForFinished(deadline(timeoutMs));
        read();
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    // The running kestrune's process id (for finding its accessibility tree).
    qint64 processId() const { return m_process.processId(); }

    // Reads the log until a line holding `text` has appeared `count` times, for up to `timeoutMs`
    // (stretched in slow builds).
    bool waitForLine(const QString& text, int count = 1, int timeoutMs = 10000)
    {
        return waitForAnyLine({text}, count, timeoutMs);
    }

    // Waits like waitForLine until lines holding one of `texts` have appeared `count` times in all:
    // for a step that ends by one of several ways, each with its own line.
    bool waitForAnyLine(const QStringList& texts, int count = 1, int timeoutMs = 10000)
    {
        const auto seen = [&] {
            qsizetype found = 0;
            for (const QString& line : lines()) {
                found += std::any_of(texts.begin(), texts.end(), [&](const QString& text) { return line.contains(text); });
            }
            return found >= count;
        };
        QElapsedTimer timer;
        timer.start();
        while (!seen() && timer.elapsed() < deadline(timeoutMs) && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(50);
            read();
        }
        read();
        return seen();
    }

    // Waits for the `count`th overlay to take input: its cover's line logged, and the keyboard held,
    // which a cover takes last, once it shows the frozen screen.
    bool waitForOverlay(int count = 1, int timeoutMs = 10000)
    {
        if (!waitForLine(QStringLiteral("Kestrune overlay: cover "), count, timeoutMs)) {
            return false;
        }
        const QByteArray display = m_display.toLocal8Bit();
        const char* name = m_display.isEmpty() ? nullptr : display.constData();
        QElapsedTimer timer;
        timer.start();
        while (keyboardFree(name) && timer.elapsed() < deadline(timeoutMs) && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(10);
            read();
        }
        return !keyboardFree(name);
    }

    // Waits like waitForLine for a line that a content scan brings about. Scans run under the idle
    // scheduling policy, which a machine kept busy by other work may not give a turn for minutes;
    // while it waits, the test moves kestrune's threads under that policy back to normal
    // scheduling, so the scan gets its share.
    bool waitForScanLine(const QString& text, int count = 1, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            liftIdleThreads();
            if (waitForLine(text, count, 200)) {
                return true;
            }
            if (timer.elapsed() > deadline(timeoutMs) || m_process.state() != QProcess::Running) {
                return false;
            }
        }
    }

    // Lets kestrune run for a while and collects what it logged.
    void drain(int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(25);
            read();
        }
        read();
    }

    QStringList lines() const { return m_log.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    const QString& log() const { return m_log; }
    std::string logText() const { return m_log.toStdString(); }

    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString runtimeFolder() const { return m_root.filePath(QStringLiteral("runtime")); }
    // Where the drag-out files of the card are written.
    QString dragFolder() const { return runtimeFolder() + QStringLiteral("/kestrune/Kestrune Drag"); }
    QString desktop() const { return home() + QStringLiteral("/Desktop"); }
    QString historyFile() const { return home() + QStringLiteral("/.local/share/Kestrune/capture-history.json"); }

    // The files kestrune wrote on the Desktop, oldest first.
    QStringList desktopFiles() const
    {
        QStringList files;
        for (const QFileInfo& info : QDir(desktop()).entryInfoList(QDir::Files, QDir::Time | QDir::Reversed)) {
            files << info.absoluteFilePath();
        }
        return files;
    }

    // The newest file on the Desktop once `count` deliveries have completed; a null image when they
    // did not, or when the Desktop does not hold exactly that many files.
    QImage deliveredImage(int count = 1)
    {
        if (!waitForLine(QStringLiteral("Kestrune capture: delivery complete"), count)) {
            return {};
        }
        const QStringList files = desktopFiles();
        return files.size() == count ? QImage(files.last(), "PNG") : QImage();
    }

    QProcess& process() { return m_process; }

private:
    // Adds "onboardingCompleted": true to the settings the test wrote, unless it says otherwise.
    bool markGuideCompleted()
    {
        QDir().mkpath(QFileInfo(settingsPath()).path());
        QFile file(settingsPath());
        QJsonObject settings;
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly)) {
                return false;
            }
            settings = QJsonDocument::fromJson(file.readAll()).object();
            file.close();
        }
        if (settings.contains(QStringLiteral("onboardingCompleted"))) {
            return true;
        }
        settings.insert(QStringLiteral("onboardingCompleted"), true);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return false;
        }
        return file.write(QJsonDocument(settings).toJson()) > 0;
    }

    void read() { m_log += QString::fromUtf8(m_process.readAllStandardError()); }

    void liftIdleThreads() const
    {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(m_process.processId()));
        for (const QString& name : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const pid_t thread = pid_t(name.toInt());
            if (thread > 0 && sched_getscheduler(thread) == SCHED_IDLE) {
                const sched_param normal{};
                sched_setscheduler(thread, SCHED_OTHER, &normal);
            }
        }
    }

    QTemporaryDir m_root;
    QProcess m_process;
    QString m_log;
    QString m_display;
    bool m_firstLaunch = false;
    QProcessEnvironment m_environment;
    QString m_executable = QStringLiteral(KESTRUNE_EXECUTABLE);
};

} // namespace KestruneTest

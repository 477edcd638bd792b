#pragma once

// A folder served by a FUSE file system of the test's own (bindfs, in the foreground, over a
// scratch folder), whose server the test can stop: every call into the folder then waits in the
// kernel for an answer that does not come, as on a hung network mount. Needs /dev/fuse, bindfs
// and the right to mount; a test skips, naming what is missing, only where the machine has no FUSE
// device or refuses the mount.
#include "tests/support/EndProcess.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <sys/mount.h>

#include <csignal>
#include <unistd.h>

namespace KestruneTest {

// Skips the calling test when this machine cannot serve a FUSE file system (no usable /dev/fuse,
// or the kernel refused the mount), saying which. Any other failure to mount is the test's to
// report, never a reason to skip.
#define KESTRUNE_SKIP_WITHOUT_FUSE(fileSystem)                                                             \
    do {                                                                                                   \
        if (!(fileSystem).missing().isEmpty()) {                                                           \
            GTEST_SKIP() << "a FUSE file system is needed: " << (fileSystem).missing().toStdString();      \
        }                                                                                                  \
    } while (false)

class StoppableFileSystem {
public:
    // Serves `source` at `folder` (both made when missing).
    StoppableFileSystem(const QString& source, const QString& folder) : m_folder(QDir(folder).absolutePath())
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            m_missing = QStringLiteral("/dev/fuse is missing or not usable");
            return;
        }
        // scripts/bootstrap installs bindfs: without it the setup is at fault, not the machine.
        const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
        if (bindfs.isEmpty()) {
            m_failure = QStringLiteral("bindfs is not installed (scripts/bootstrap installs it)");
            return;
        }
        QDir().mkpath(source);
        QDir().mkpath(m_folder);
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(bindfs, {QStringLiteral("-f"), source, m_folder});
        QElapsedTimer waited;
        waited.start();
        while (!isMounted() && m_server.state() != QProcess::NotRunning && waited.elapsed() < 10000) {
            m_server.waitForFinished(20);
        }
        if (!isMounted()) {
            // Ended by itself saying that the machine refused the mount (no right to mount, no
            // FUSE in the kernel): the machine lacks it. Anything else, or still running without a
            // mount after ten seconds: a failure of the test, never a reason to skip.
            const bool ended = m_server.state() == QProcess::NotRunning;
            m_server.kill();
            m_server.waitForFinished(2000);
            const QString said = QString::fromLocal8Bit(m_server.readAll()).trimmed();
            if (ended && refusedByTheMachine(said)) {
                m_missing = QStringLiteral("bindfs could not mount a FUSE file system here: ") + said;
            } else {
                m_failure = QStringLiteral("bindfs did not mount within ten seconds: ") + said;
            }
        }
    }

    ~StoppableFileSystem()
    {
        if (m_server.state() == QProcess::NotRunning) {
            return;
        }
        resume();
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
        endProcess(m_server, 5000);
    }

    StoppableFileSystem(const StoppableFileSystem&) = delete;
    StoppableFileSystem& operator=(const StoppableFileSystem&) = delete;

    // Empty when mounted or when it failed for another reason; otherwise what this machine lacks.
    const QString& missing() const { return m_missing; }
    // Empty unless the mount failed for a reason other than what the machine lacks.
    const QString& failure() const { return m_failure; }

    // From here on nothing in the folder answers, until resume().
    bool stop() { return ::kill(pid_t(m_server.processId()), SIGSTOP) == 0; }
    void resume() { ::kill(pid_t(m_server.processId()), SIGCONT); }

private:
    static bool refusedByTheMachine(const QString& said)
    {
        for (const char* refusal : {"Operation not permitted", "Permission denied", "fuse device not found",
                                    "No such device"}) {
            if (said.contains(QLatin1String(refusal), Qt::CaseInsensitive)) {
                return true;
            }
        }
        return false;
    }

    bool isMounted() const
    {
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        if (!mounts.open(QIODevice::ReadOnly)) {
            return false;
        }
        const QByteArray target = ' ' + QFile::encodeName(m_folder) + ' ';
        return mounts.readAll().contains(target);
    }

    QString m_folder;
    QProcess m_server;
    QString m_missing;
    QString m_failure;
};

} // namespace KestruneTest

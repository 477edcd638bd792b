#pragma once

// A small file system of the test's own (tmpfs of a given size) mounted on a folder, so that a
// test can fill it up; mounting needs root, and a test skips where it is not permitted.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace KestruneTest {

class SmallFileSystem {
public:
    SmallFileSystem(const QString& folder, const QByteArray& size) : m_folder(folder)
    {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0) {
            m_mounted = true;
        } else {
            m_errno = errno;
            m_error = QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    ~SmallFileSystem()
    {
        if (m_mounted) {
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return m_mounted; }
    // Why it could not be mounted.
    const QString& error() const { return m_error; }
    // Whether this machine refused the mount itself (no right to mount, no tmpfs in the kernel):
    // the only reason a test may skip. Any other failure is the test's.
    bool refusedByTheMachine() const { return m_errno == EPERM || m_errno == EACCES || m_errno == ENODEV; }

private:
    QString m_folder;
    bool m_mounted = false;
    QString m_error;
    int m_errno = 0;
};

} // namespace KestruneTest

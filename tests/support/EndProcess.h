#pragma once

#include <QProcess>

namespace KestruneTest {

// Asks a helper process to end (SIGTERM), as a session's end would, and kills it when it has not
// ended within `graceMs`; nothing when it is not running.
inline void endProcess(QProcess& process, int graceMs = 3000)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

} // namespace KestruneTest

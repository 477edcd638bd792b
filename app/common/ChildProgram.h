#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <pthread.h>
#include <signal.h>

namespace Kestrune {

// Starts a program of the user's (a settings panel, say) on its own, with no signal blocked: the
// main thread leaves requests to end the process to the others (see TerminationSignals), and a
// program started from it would otherwise inherit that and ignore its own. Main thread.
inline bool startDetachedProgram(const QString& program, const QStringList& arguments)
{
    sigset_t none;
    sigset_t previous;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, &previous);
    const bool started = QProcess::startDetached(program, arguments);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

} // namespace Kestrune

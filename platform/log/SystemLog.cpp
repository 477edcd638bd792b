/*
 * Sends each line to syslog, in some cases to standard error too, and appends it to the list of
 * each live Capture. One process-wide State behind a mutex holds the flags and the lists, so lines
 * from several threads come out whole and in one order. The first write opens syslog and settles
 * mirroring for the rest of the process.
 */
#include "platform/log/SystemLog.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <map>
#include <syslog.h>
#include <unistd.h>

namespace KestrunePlatform::SystemLog {
namespace {

struct State {
    QMutex mutex;
    bool opened = false;
    bool mirror = false;
    int nextCaptureId = 1;
    std::map<int, QStringList> captures;
};

State& state()
{
    static State s;
    return s;
}

} // namespace

void write(const QString& line, Echo echo)
{
    State& s = state();
    const QByteArray utf8 = line.toUtf8();
    QMutexLocker lock(&s.mutex);
    if (!s.opened) {
        openlog("Kestrune", LOG_PID, LOG_USER);
        // Decided once: changing KESTRUNE_LOG_STDERR after the first write has no effect.
        s.mirror = isatty(STDERR_FILENO) == 1 || qgetenv("KESTRUNE_LOG_STDERR") == "1";
        s.opened = true;
    }
    // The text is passed as an argument, never as the format, so a line holding '%' is safe.
    syslog(LOG_NOTICE, "%s", utf8.constData());
    if (s.mirror || echo == Echo::always) {
        std::fprintf(stderr, "%s\n", utf8.constData());
        std::fflush(stderr);
    }
    for (auto& [id, lines] : s.captures) {
        lines.append(line);
    }
}

void write(QStringView area, const QString& message)
{
    write(QStringLiteral("Kestrune %1: %2").arg(area, message));
}

Capture::Capture()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    // The counter only goes up, so captures alive together have separate lists.
    m_id = s.nextCaptureId++;
    s.captures[m_id] = {};
}

Capture::~Capture()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.captures.erase(m_id);
}

QStringList Capture::lines() const
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    return s.captures[m_id];
}

bool Capture::contains(const QString& line) const
{
    return lines().contains(line);
}

void Capture::clear()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.captures[m_id].clear();
}

} // namespace KestrunePlatform::SystemLog

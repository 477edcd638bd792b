#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QtGlobal>

namespace KestruneTest {

// Under AddressSanitizer a freed block waits in its quarantine (256 MB by default) before it is
// reused or given back, and ThreadSanitizer keeps shadow memory for every byte the program touches,
// so a resident peak counts memory the code had already let go or never held: peaks are judged in
// builds without those sanitizers only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_PEAKS_COUNT_ONLY_LIVE_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUNE_PEAKS_COUNT_ONLY_LIVE_MEMORY 0
#endif
#endif
#ifndef KESTRUNE_PEAKS_COUNT_ONLY_LIVE_MEMORY
#define KESTRUNE_PEAKS_COUNT_ONLY_LIVE_MEMORY 1
#endif
inline constexpr bool peaksCountOnlyLiveMemory = KESTRUNE_PEAKS_COUNT_ONLY_LIVE_MEMORY;

// The resident peak in bytes of this process, or of the process `pid`, from its /proc status.
inline qint64 residentPeak(qint64 pid = 0)
{
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

// Sets the resident peak back to what is resident now, where the kernel lets the process; where it
// does not, the peak is that of this process so far, which ctest starts afresh for each test.
inline bool resetResidentPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace KestruneTest

/*
 * Counts work admitted before the quit, with one mutex guarding both the count and the closing
 * flag.
 */
#include "app/delivery/ExportAdmission.h"

#include <QMutex>

#include <algorithm>

namespace Kestrune::ExportAdmission {

namespace {

QMutex lock;
int exportsInFlight = 0;
bool quitting = false;

} // namespace

bool admit()
{
    QMutexLocker locker(&lock);
    if (quitting) {
        return false;
    }
    ++exportsInFlight;
    return true;
}

void retire()
{
    QMutexLocker locker(&lock);
    exportsInFlight = std::max(0, exportsInFlight - 1);
}

int close()
{
    QMutexLocker locker(&lock);
    // Closing and counting share one lock, so no admit() can raise the count after it is returned.
    quitting = true;
    return exportsInFlight;
}

int count()
{
    QMutexLocker locker(&lock);
    return exportsInFlight;
}

} // namespace Kestrune::ExportAdmission

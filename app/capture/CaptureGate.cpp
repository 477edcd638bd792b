/*
 * Keeps one flag for the whole process and a list of callbacks for its next release. claim() sets
 * the flag; release() clears it and runs the callbacks before it returns. Every function requires
 * the main thread, so neither variable has a lock.
 */
#include "app/capture/CaptureGate.h"

#include "app/common/MainThread.h"
#include "kit/core/Precondition.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QThread>

#include <vector>

namespace Kestrune::CaptureGate {

namespace {

bool busy = false;

std::vector<std::function<void()>>& waiters()
{
    static std::vector<std::function<void()>> list;
    return list;
}

void requireMainThread()
{
    Kestrune::requireMainThread("the capture gate is used on the main thread only");
}

} // namespace

bool isBusy()
{
    requireMainThread();
    return busy;
}

bool claim()
{
    requireMainThread();
    if (busy) {
        KestrunePlatform::SystemLog::write(u"capture", QStringLiteral("gate busy, ignored"));
        return false;
    }
    busy = true;
    return true;
}

void release()
{
    requireMainThread();
    // Cleared before the waiters run, or the first of them would find the gate still busy and
    // could not claim it.
    busy = false;
    // The batch is ours: a waiter that releases again works on the list that is current then.
    std::vector<std::function<void()>> batch;
    batch.swap(waiters());
    for (const auto& waiter : batch) {
        waiter();
    }
}

void whenReleased(std::function<void()> waiter)
{
    requireMainThread();
    waiters().push_back(std::move(waiter));
}

} // namespace Kestrune::CaptureGate

/*
 * Holds strong references to drag delegates in one process-wide list, so that a file being made
 * outlives the card that started it. An entry begins with hold, may be given a deadline by
 * promiseStarted, and ends with release, called by the drag code or by the timer. The list has no
 * lock, so all calls must come from one thread.
 */
#include "app/panels/CardDragRetainer.h"

#include "platform/log/SystemLog.h"

#include <QTimer>

#include <algorithm>
#include <vector>

namespace Kestrune::CardDragRetainer {

namespace {

struct Entry {
    std::shared_ptr<CardCapturePromiseDelegate> delegate;
    bool awaitingPromise = false;
    // Owned by the entry, so releasing a delegate also cancels its deadline.
    std::unique_ptr<QTimer> fallback;
};

std::vector<std::unique_ptr<Entry>>& entries()
{
    static std::vector<std::unique_ptr<Entry>> list;
    return list;
}

int& fallbackMilliseconds()
{
    static int milliseconds = fallbackSeconds * 1000;
    return milliseconds;
}

Entry* find(const CardCapturePromiseDelegate* delegate)
{
    auto& list = entries();
    const auto it = std::find_if(list.begin(), list.end(), [delegate](const auto& entry) { return entry->delegate.get() == delegate; });
    return it == list.end() ? nullptr : it->get();
}

} // namespace

void hold(const std::shared_ptr<CardCapturePromiseDelegate>& delegate)
{
    entries().push_back(std::make_unique<Entry>(Entry{delegate, false, nullptr}));
    const auto n = entries().size();
    // The count only triggers a log line, from the ninth entry on; nothing is evicted, because a
    // held file may still be in use.
    if (n >= std::size_t(warnAtEntries)) {
        KestrunePlatform::SystemLog::write(
            u"card", QStringLiteral("%1 drag delegates held; a promise consumer may not be resolving (holding, not dropping pending work)").arg(n));
    }
}

void promiseStarted(const std::shared_ptr<CardCapturePromiseDelegate>& delegate)
{
    Entry* entry = find(delegate.get());
    // The delegate may already have been released because its file was finished, in which case
    // there is nothing left to time.
    if (entry == nullptr) {
        return;
    }
    entry->awaitingPromise = true;
    // A repeated call replaces the old timer, which restarts the full delay.
    entry->fallback = std::make_unique<QTimer>();
    entry->fallback->setSingleShot(true);
    // The timer belongs to the entry that holds the delegate, so the callback needs no strong
    // reference. If the delegate has been freed by the time the deferred step runs, that step does
    // nothing.
    const std::weak_ptr<CardCapturePromiseDelegate> weak = delegate;
    QObject::connect(entry->fallback.get(), &QTimer::timeout, [weak] {
        // Defer: releasing deletes the timer whose signal is running.
        QTimer::singleShot(0, [weak] {
            if (const auto alive = weak.lock()) {
                KestrunePlatform::SystemLog::write(
                    u"card", QStringLiteral("drag promise unresolved after %1s, releasing").arg(fallbackSeconds));
                release(alive.get());
            }
        });
    });
    entry->fallback->start(fallbackMilliseconds());
}

void release(const CardCapturePromiseDelegate* delegate)
{
    auto& list = entries();
    const auto it = std::find_if(list.begin(), list.end(), [delegate](const auto& entry) { return entry->delegate.get() == delegate; });
    if (it != list.end()) {
        // Erasing may destroy the delegate when this was its last reference, so callers that still
        // need it must hold their own. Releasing an unknown delegate does nothing.
        list.erase(it);
    }
}

int count()
{
    return int(entries().size());
}

bool holds(const CardCapturePromiseDelegate* delegate)
{
    return find(delegate) != nullptr;
}

void setFallbackMilliseconds(int milliseconds)
{
    fallbackMilliseconds() = milliseconds;
}

} // namespace Kestrune::CardDragRetainer

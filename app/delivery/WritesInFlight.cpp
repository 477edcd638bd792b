/*
 * Keeps a process-wide register of writes under way, a map from id to entry and optional keeper. A
 * Write adds itself when built and is erased by end(). Handles hold just the id, so later calls
 * look the entry up and do nothing once it has gone. InFolder marks the time spent inside a
 * folder, and keepElsewhere takes a keeper out of the register and runs it.
 */
#include "app/delivery/WritesInFlight.h"

#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <map>
#include <mutex>

namespace Kestrune::WritesInFlight {
namespace {

// Guards entries() and lastID. It is not recursive, so code holding it must not run a keeper or
// drop the last handle of a write.
std::mutex lock;

// Pool threads inside InFolder now, each having given its place in the pool back.
std::atomic<int>& givenBack()
{
    static std::atomic<int> count{0};
    return count;
}
quint64 lastID = 0;

struct Held {
    Entry entry;
    Keeper keeper;
};

std::map<quint64, Held>& entries()
{
    static auto* held = new std::map<quint64, Held>; // outlives every write, also at exit
    return *held;
}

} // namespace

Write::Write(QString what, QString folder, bool keepable)
{
    std::lock_guard guard(lock);
    // Ids start at 1 and rise, so the map's order is the order of starting, which current() passes
    // on.
    m_id = ++lastID;
    entries().emplace(m_id, Held{Entry{std::move(what), std::move(folder), m_id, keepable, 0}, {}});
}

Write::~Write()
{
    end();
}

void Write::end()
{
    Keeper keeper; // goes outside the lock: it may hold the last handle of another write
    std::lock_guard guard(lock);
    if (const auto found = entries().find(m_id); found != entries().end()) {
        keeper = std::move(found->second.keeper);
        entries().erase(found);
    }
}

void Write::setFolder(const QString& folder)
{
    std::lock_guard guard(lock);
    if (const auto found = entries().find(m_id); found != entries().end()) {
        found->second.entry.folder = folder;
    }
}

QString Write::folder() const
{
    std::lock_guard guard(lock);
    const auto found = entries().find(m_id);
    return found != entries().end() ? found->second.entry.folder : QString();
}

void Write::offerKeeper(Keeper keeper)
{
    std::lock_guard guard(lock);
    // Ignored once the write has counted out, or after keepElsewhere has cleared `keepable`.
    if (const auto found = entries().find(m_id); found != entries().end() && found->second.entry.keepable) {
        found->second.keeper = std::move(keeper);
    }
}

InFolder::InFolder(const Write& write)
    : m_id(write.m_id)
{
    {
        std::lock_guard guard(lock);
        if (const auto found = entries().find(m_id); found != entries().end()) {
            ++found->second.entry.poolThreadsInside;
        }
    }
    QThreadPool* pool = QThreadPool::globalInstance();
    // A thread from outside the pool has no place to give back, and the destructor must then
    // reserve none.
    if (pool->contains(QThread::currentThread())) {
        m_gaveBack = true;
        ++givenBack();
        pool->releaseThread();
    }
}

InFolder::~InFolder()
{
    if (m_gaveBack) {
        // reserveThread() does not wait for a free place; the pool may run over its maximum for a
        // while.
        QThreadPool::globalInstance()->reserveThread();
        --givenBack();
    }
    std::lock_guard guard(lock);
    if (const auto found = entries().find(m_id); found != entries().end()) {
        --found->second.entry.poolThreadsInside;
    }
}

int poolThreadsInFolders()
{
    return givenBack();
}

std::shared_ptr<Write> begin(const QString& what, const QString& folder, bool keepable)
{
    return std::make_shared<Write>(what, folder, keepable);
}

std::vector<Entry> current()
{
    std::lock_guard guard(lock);
    std::vector<Entry> all;
    all.reserve(entries().size());
    for (const auto& [id, held] : entries()) {
        all.push_back(held.entry);
    }
    return all;
}

std::optional<QFuture<Kept>> keepElsewhere(quint64 id)
{
    Keeper keeper;
    {
        std::lock_guard guard(lock);
        const auto found = entries().find(id);
        if (found == entries().end() || !found->second.keeper) {
            return std::nullopt;
        }
        keeper = std::move(found->second.keeper);
        // A moved-from std::function may still hold something, so it is emptied for the test
        // above.
        found->second.keeper = nullptr;
        found->second.entry.keepable = false; // asked once
    }
    // Called with the lock released, since the keeper may itself use this register.
    return keeper();
}

} // namespace Kestrune::WritesInFlight

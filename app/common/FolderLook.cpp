/*
 * Runs work on detached threads, counts those still busy, and guards a folder name with a mutex so
 * that threads can share it. A thread whose work does not return stays in the count.
 */
#include "app/common/FolderLook.h"

#include <QMutexLocker>

#include <atomic>
#include <system_error>
#include <thread>

namespace Kestrune::FolderLook {
namespace {

std::atomic<int> looks{0};

} // namespace

int running()
{
    return looks.load();
}

void Asked::set(const QString& folder)
{
    const QMutexLocker lock(&m_mutex);
    m_folder = folder;
}

QString Asked::get() const
{
    const QMutexLocker lock(&m_mutex);
    return m_folder;
}

bool detail::runDetached(std::function<void()> work)
{
    ++looks;
    try {
        std::thread([work = std::move(work)] {
            work();
            --looks;
        }).detach();
    } catch (const std::system_error&) {
        // No thread started, so the decrement inside it will not run.
        --looks;
        return false;
    }
    return true;
}

} // namespace Kestrune::FolderLook

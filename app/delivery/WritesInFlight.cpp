#include "app/delivery/WritesInFlight.h"

#include <map>
#include <mutex>

namespace Kestrune::WritesInFlight {
namespace {

std::mutex lock;
quint64 lastID = 0;
std::map<quint64, Entry>& entries()
{
    static auto* held = new std::map<quint64, Entry>; // outlives every write, also at exit
    return *held;
}

} // namespace

Write::Write(QString what, QString folder)
{
    std::lock_guard guard(lock);
    m_id = ++lastID;
    entries().emplace(m_id, Entry{std::move(what), std::move(folder)});
}

Write::~Write()
{
    end();
}

void Write::end()
{
    std::lock_guard guard(lock);
    entries().erase(m_id);
}

void Write::setFolder(const QString& folder)
{
    std::lock_guard guard(lock);
    if (const auto found = entries().find(m_id); found != entries().end()) {
        found->second.folder = folder;
    }
}

QString Write::folder() const
{
    std::lock_guard guard(lock);
    const auto found = entries().find(m_id);
    return found != entries().end() ? found->second.folder : QString();
}

std::shared_ptr<Write> begin(const QString& what, const QString& folder)
{
    return std::make_shared<Write>(what, folder);
}

std::vector<Entry> current()
{
    std::lock_guard guard(lock);
    std::vector<Entry> all;
    all.reserve(entries().size());
    for (const auto& [id, entry] : entries()) {
        all.push_back(entry);
    }
    return all;
}

} // namespace Kestrune::WritesInFlight

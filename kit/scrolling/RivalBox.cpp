/*
 * Collects results under a mutex for another thread to read. The readers return copies made while
 * the lock is held, so later writes cannot change a list already handed out.
 */
#include "kit/scrolling/RivalBox.h"

#include <algorithm>
#include <cstdlib>

namespace KestruneKit {

void RivalBox::accept(qint64 shift)
{
    const std::lock_guard guard(m_lock);
    m_accepted.push_back(shift);
}

void RivalBox::complete(std::vector<RivalPair> rivals)
{
    const std::lock_guard guard(m_lock);
    m_completed = std::move(rivals);
}

std::vector<qint64> RivalBox::accepted() const
{
    const std::lock_guard guard(m_lock);
    return m_accepted;
}

std::vector<RivalPair> RivalBox::completed() const
{
    const std::lock_guard guard(m_lock);
    return m_completed;
}

std::vector<RivalPair> RivalBox::standingRivals() const
{
    const std::lock_guard guard(m_lock);
    if (m_accepted.empty()) {
        // Reads the member directly: completed() would lock the same non-recursive mutex again.
        return m_completed;
    }
    const qint64 anchor = m_accepted.front();
    // Shifts up to 2 rows apart count as one fit: after 100, 102 and 97 the rival is 97.
    const auto rival = std::ranges::find_if(m_accepted, [anchor](qint64 b) { return std::abs(b - anchor) > 2; });
    if (rival == m_accepted.end()) {
        return m_completed;
    }
    std::vector<RivalPair> rivals = m_completed;
    // Pairs compare in order, so (97, 100) does not stand in for (100, 97).
    if (std::ranges::find(rivals, RivalPair{anchor, *rival}) == rivals.end()) {
        rivals.emplace_back(anchor, *rival);
    }
    return rivals;
}

void UniquenessBox::store(qint64 pairIndex, ClaimUniquenessFinding finding)
{
    const std::lock_guard guard(m_lock);
    m_findings[pairIndex] = finding;
}

std::map<qint64, ClaimUniquenessFinding> UniquenessBox::findings() const
{
    const std::lock_guard guard(m_lock);
    return m_findings;
}

} // namespace KestruneKit

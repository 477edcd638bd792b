#pragma once

#include <QtGlobal>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace KestruneKit {

// Two shifts that both fit one frame pair: the one the search preferred, and the other.
using RivalPair = std::pair<qint64, qint64>; // (anchorShift, conflictingShift)

// Carries the shifts a measurement found fitting, and its latest rival list, from the measuring
// thread to the one that reads them after a time-out or after the measurement ended. Shared
// through a shared_ptr; every operation holds the lock for itself alone.
class RivalBox {
public:
    // Every candidate shift that fitted, in the order found.
    void accept(qint64 shift);
    // Replaces the whole rival list written so far.
    void complete(std::vector<RivalPair> rivals);

    std::vector<qint64> accepted() const;
    std::vector<RivalPair> completed() const;

    // The rival list, with the first accepted shift and the first one more than 2 rows from it
    // added as a pair when the list does not hold that pair yet.
    std::vector<RivalPair> standingRivals() const;

private:
    mutable std::mutex m_lock;
    std::vector<qint64> m_accepted;
    std::vector<RivalPair> m_completed;
};

// What the uniqueness scan found for one pair.
struct ClaimUniquenessFinding {
    enum class Kind { rivals, unique, unproven };
    Kind kind = Kind::unproven;
    qint64 anchorShift = 0; // for rivals
    qint64 conflictingShift = 0;

    static ClaimUniquenessFinding rivals(qint64 anchorShift, qint64 conflictingShift)
    {
        return {Kind::rivals, anchorShift, conflictingShift};
    }
    static ClaimUniquenessFinding unique() { return {Kind::unique, 0, 0}; }
    static ClaimUniquenessFinding unproven() { return {Kind::unproven, 0, 0}; }

    friend bool operator==(const ClaimUniquenessFinding&, const ClaimUniquenessFinding&) = default;
};

// The uniqueness scan's findings by pair index, written by its workers.
class UniquenessBox {
public:
    // Replaces any earlier finding for the pair.
    void store(qint64 pairIndex, ClaimUniquenessFinding finding);
    std::map<qint64, ClaimUniquenessFinding> findings() const;

private:
    mutable std::mutex m_lock;
    std::map<qint64, ClaimUniquenessFinding> m_findings;
};

} // namespace KestruneKit

#pragma once

#include "kit/core/Precondition.h"

#include <QtGlobal>

namespace KestruneKit {

// A half-open range of row (or column) indices, lower ..< upper. Making one with upper below
// lower stops the process, so every range that exists is well formed.
class RowRange {
public:
    RowRange(qint64 lower, qint64 upper)
        : m_lower(lower)
        , m_upper(upper)
    {
        precondition(lower <= upper, "a range's upper end must not lie below its lower end");
    }

    qint64 lower() const { return m_lower; }
    qint64 upper() const { return m_upper; }
    qint64 count() const { return m_upper - m_lower; }
    bool isEmpty() const { return m_lower == m_upper; }
    bool contains(qint64 value) const { return value >= m_lower && value < m_upper; }

    friend bool operator==(const RowRange&, const RowRange&) = default;

private:
    qint64 m_lower;
    qint64 m_upper;
};

} // namespace KestruneKit

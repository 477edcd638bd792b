#pragma once

#include "kit/detection/Finding.h"

#include <QString>

namespace KestruneKit {

// One detector hit inside one line of text.
struct TextMatch {
    // Character positions (grapheme clusters) of the line: lowerBound ..< upperBound.
    struct Range {
        qsizetype lowerBound = 0;
        qsizetype upperBound = 0;
        qsizetype count() const { return upperBound - lowerBound; }
        // Each starts before the other ends; an empty range overlaps nothing.
        bool overlaps(const Range& other) const
        {
            return count() > 0 && other.count() > 0 && lowerBound < other.upperBound && other.lowerBound < upperBound;
        }
        friend bool operator==(const Range&, const Range&) = default;
    };

    FindingType type = FindingType::email;
    Range range;
    QString text;
    double confidence = 0;

    friend bool operator==(const TextMatch&, const TextMatch&) = default;
};

} // namespace KestruneKit

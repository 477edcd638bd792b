#pragma once

#include <QString>

#include <vector>

namespace KestrunePlatform {

// Finds phone numbers in free text the way a data detector does: numbers that are valid for
// their country, written in any common style whose digit groups are the country's own (or
// ungrouped), read as national numbers of `regionCode` (a two-letter territory code; "ZZ"
// accepts only numbers with an international prefix).
namespace PhoneNumberFinder {

struct Match {
    qsizetype start = 0;  // UTF-16 offset in the text
    qsizetype length = 0; // UTF-16 code units
    friend bool operator==(const Match&, const Match&) = default;
};

// The matches in text order. Safe to call from any thread.
std::vector<Match> find(const QString& text, const QString& regionCode);

} // namespace PhoneNumberFinder
} // namespace KestrunePlatform

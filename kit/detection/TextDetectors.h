#pragma once

#include "kit/detection/TextMatch.h"

#include <QString>

#include <vector>

namespace KestruneKit {

// Finds sensitive content in one line of recognised text: card numbers, e-mail addresses, phone
// numbers, and access keys or tokens. Stateless apart from the compiled patterns; any thread.
namespace TextDetectors {

// Every detector on the text, overlaps resolved (higher confidence, then the longer match, then
// the earlier detector wins), ordered by start position.
std::vector<TextMatch> matches(const QString& text);
// The overlap rule of `matches` on matches of one line gathered in detector order.
std::vector<TextMatch> resolveOverlaps(std::vector<TextMatch> all);

// 13 to 19 digits in one run (single spaces or hyphens between digits) passing the Luhn check:
// 0.95 when grouped 4-4-4-4 or 4-6-5, else 0.8.
std::vector<TextMatch> cardNumbers(const QString& text);
// 0.95 each.
std::vector<TextMatch> emailAddresses(const QString& text);
// Phone numbers with at least 10 decimal digits, read as numbers of the default locale's
// territory, that are not part of a longer code (touching letters, or joined to letters or
// digits by a hyphen, slash, dot, underscore or number sign): 0.85 each.
std::vector<TextMatch> phoneNumbers(const QString& text);
// Signed three-part tokens (0.98); cloud access-key identifiers, source-hosting and
// workplace-chat tokens (0.95); long high-entropy strings (0.6) where nothing else matched.
std::vector<TextMatch> tokens(const QString& text);

// Shannon entropy in bits per character (grapheme cluster); 0 for an empty text.
double entropy(const QString& text);

} // namespace TextDetectors
} // namespace KestruneKit

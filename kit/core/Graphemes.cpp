/*
 * Cuts the text at the boundaries ICU reports, or at each code point when ICU cannot start.
 */
#include "kit/core/Graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

namespace KestruneKit {

QStringList graphemeClusters(const QString& text)
{
    QStringList clusters;
    if (text.isEmpty()) {
        return clusters;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The iterator reads the string's own UTF-16 units, so its positions fit mid() directly.
    UBreakIterator* iterator = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.utf16()),
                                         static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status) || iterator == nullptr) {
        // Without ICU's data, fall back to code points so nothing is lost.
        for (const char32_t scalar : text.toUcs4()) {
            clusters.append(QString::fromUcs4(&scalar, 1));
        }
        return clusters;
    }
    int32_t start = ubrk_first(iterator);
    // Each pair of neighbouring boundaries is one cluster: "e" with a combining accent gives 0 and
    // 2, one entry of two units.
    for (int32_t end = ubrk_next(iterator); end != UBRK_DONE; start = end, end = ubrk_next(iterator)) {
        clusters.append(text.mid(start, end - start));
    }
    ubrk_close(iterator);
    return clusters;
}

} // namespace KestruneKit

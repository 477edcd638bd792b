/*
 * Builds the windows front to back, each start computed from the last one stored.
 */
#include "kit/detection/WindowSpans.h"

#include <algorithm>

namespace KestruneKit {

std::vector<WindowSpan> windowSpans(int length, int window, int step)
{
    if (length <= window) {
        return {WindowSpan{0, length}};
    }
    std::vector<WindowSpan> result{WindowSpan{0, window}};
    while (result.back().start + window < length) {
        // Needs a positive step to end; length 9, window 4, step 3 gives starts 0, 3, 5.
        result.push_back(WindowSpan{std::min(result.back().start + step, length - window), window});
    }
    return result;
}

} // namespace KestruneKit

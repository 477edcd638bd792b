#pragma once

#include "kit/image/Bitmap.h"
#include "kit/scrolling/ScrollDeadlineToken.h"

#include <optional>
#include <set>
#include <stop_token>

namespace KestruneKit {

// Drives one scrolling capture. The operations here take no coordinator state.
class ScrollingCaptureCoordinator {
public:
    // The answer of the repeat test: the frame repeats every `period` rows, no period was found,
    // or the test was cut short.
    struct RepeatTestResult {
        enum class Kind { period, none, interrupted };
        Kind kind = Kind::none;
        qint64 period = 0;

        static RepeatTestResult repeating(qint64 period) { return {Kind::period, period}; }
        static RepeatTestResult none() { return {Kind::none, 0}; }
        static RepeatTestResult interrupted() { return {Kind::interrupted, 0}; }
        friend bool operator==(const RepeatTestResult&, const RepeatTestResult&) = default;
    };

    // Does the frame look the same when shifted against itself by p rows, for some p from
    // minimumPeriod up to maximumPeriod (or height - minimumPeriod)? Rows in `skipping` take no
    // part. A period is proven only by content that has at least minimumTextureSteps texture
    // steps, or by exact copies, so a smooth gradient proves nothing. Gives period 1 when the
    // frame cannot tell movement at all (too few rows taking part, or a uniform frame).
    static RepeatTestResult repeatPeriod(const Bitmap& frame, const std::set<qint64>& skipping, qint64 minimumPeriod,
                                         qint64 minimumTextureSteps, double tolerance,
                                         std::optional<qint64> maximumPeriod, const ScrollDeadlineToken* deadline,
                                         const std::stop_token& cancellation = {});
};

} // namespace KestruneKit

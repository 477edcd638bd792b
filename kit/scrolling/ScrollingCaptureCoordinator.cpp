#include "kit/scrolling/ScrollingCaptureCoordinator.h"

#include "kit/core/Precondition.h"
#include "kit/scrolling/RowMetrics.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace KestruneKit {

ScrollingCaptureCoordinator::RepeatTestResult ScrollingCaptureCoordinator::repeatPeriod(
    const Bitmap& frame, const std::set<qint64>& skipping, qint64 minimumPeriod, qint64 minimumTextureSteps,
    double tolerance, std::optional<qint64> maximumPeriod, const ScrollDeadlineToken* deadline,
    const std::stop_token& cancellation)
{
    const qint64 h = frame.height();
    const qint64 rowBytes = checkedMultiply(frame.width(), 4);
    if (rowBytes <= 0 || checkedMultiply(minimumPeriod, 2) >= h || frame.pixels().size() < h * rowBytes) {
        return RepeatTestResult::none();
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame.pixels().constData());
    const auto row = [&](qint64 y) { return data + y * rowBytes; };
    const auto mean = [&](qint64 y1, qint64 y2) {
        return static_cast<double>(RowMetrics::sumOfAbsoluteDifferences(row(y1), row(y2), rowBytes))
            / static_cast<double>(rowBytes);
    };

    std::vector<qint64> takingPart;
    takingPart.reserve(static_cast<std::size_t>(h));
    for (qint64 y = 0; y < h; ++y) {
        if (!skipping.contains(y)) {
            takingPart.push_back(y);
        }
    }
    if (takingPart.size() < 2) {
        return RepeatTestResult::repeating(1);
    }

    bool anyTransition = false;
    for (qint64 r = 1; r < h && !anyTransition; ++r) {
        anyTransition = mean(r - 1, r) > tolerance;
    }
    if (!anyTransition && mean(takingPart.front(), takingPart.back()) <= tolerance) {
        return RepeatTestResult::repeating(1);
    }

    std::vector<qint64> sums(static_cast<std::size_t>(h), 0);
    std::vector<std::uint8_t> partakes(static_cast<std::size_t>(h), 0);
    for (const qint64 y : takingPart) {
        sums[static_cast<std::size_t>(y)] = RowMetrics::sumOfBytes(row(y), rowBytes);
        partakes[static_cast<std::size_t>(y)] = 1;
    }
    const auto signatureTolerance = static_cast<qint64>(std::ceil(static_cast<double>(4 * frame.width()) * tolerance));

    const qint64 largest = maximumPeriod ? std::min(*maximumPeriod, h - minimumPeriod) : h - minimumPeriod;
    std::vector<qint64> compared;
    compared.reserve(static_cast<std::size_t>(h));
    for (qint64 p = minimumPeriod; p <= largest; ++p) {
        if (ScrollDeadlineToken::pendingInterrupt(cancellation, deadline)) {
            return RepeatTestResult::interrupted();
        }
        const qint64 n = h - p;
        compared.clear();
        bool rejected = false;
        for (qint64 j = 0; j < n; ++j) {
            if (partakes[static_cast<std::size_t>(j)] && partakes[static_cast<std::size_t>(j + p)]) {
                if (std::abs(sums[static_cast<std::size_t>(j)] - sums[static_cast<std::size_t>(j + p)]) > signatureTolerance) {
                    rejected = true;
                    break;
                }
                compared.push_back(j);
            }
        }
        if (rejected) {
            continue;
        }
        if (compared.empty()) {
            // Nothing to compare: only an exact copy of the whole overlap proves the period.
            if (std::memcmp(row(0), row(p), static_cast<std::size_t>(n * rowBytes)) == 0) {
                return RepeatTestResult::repeating(p);
            }
            continue;
        }
        qint64 textureSteps = 0;
        bool allExact = true;
        std::optional<qint64> previous;
        for (const qint64 j : compared) {
            const qint64 sad = RowMetrics::sumOfAbsoluteDifferences(row(j), row(j + p), rowBytes);
            if (static_cast<double>(sad) / static_cast<double>(rowBytes) > tolerance) {
                rejected = true;
                break;
            }
            allExact = allExact && sad == 0;
            if (previous && textureSteps < minimumTextureSteps
                && mean(j, *previous) > static_cast<double>(j - *previous) * tolerance) {
                ++textureSteps;
            }
            previous = j;
        }
        if (!rejected && (textureSteps >= minimumTextureSteps || allExact)) {
            return RepeatTestResult::repeating(p);
        }
    }
    return RepeatTestResult::none();
}

} // namespace KestruneKit

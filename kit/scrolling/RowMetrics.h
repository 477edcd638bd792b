#pragma once

#include <QtGlobal>

#include <cstdint>
#include <span>

namespace KestruneKit {

// How far apart two runs of bytes are (in practice two RGBA pixel rows). Every pixel comparison
// of the scrolling-capture engine reduces to these.
struct RowMetrics {
    RowMetrics() = delete;

    // The sum of |a[i] - b[i]| over n bytes; 0 when either run is missing or n < 1.
    static qint64 sumOfAbsoluteDifferences(const std::uint8_t* a, const std::uint8_t* b, qint64 n);
    // The same over two runs of equal length (stops the process otherwise).
    static qint64 sumOfAbsoluteDifferences(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

    // The mean difference per byte; both runs non-empty and of equal length (stops otherwise).
    static double meanAbsoluteDifference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

    // True when the mean difference is at most the tolerance; false above it or when either is NaN.
    static bool rowsMatch(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, double tolerance);

    // The sum of n bytes; 0 when the run is missing or n < 1.
    static qint64 sumOfBytes(const std::uint8_t* bytes, qint64 n);
};

} // namespace KestruneKit

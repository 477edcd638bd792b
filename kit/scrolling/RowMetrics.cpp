/*
 * Sums byte differences and plain bytes over pixel runs, in SSE2 blocks where the build has them
 * and one byte at a time for the rest. The span overloads check lengths, then go through the
 * pointer version, and rowsMatch judges the mean built on that sum. The totals are exact integers,
 * so the block and byte loops give the same result; only the mean is a double.
 */
#include "kit/scrolling/RowMetrics.h"

#include "kit/core/Precondition.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KestruneKit {
namespace {

#if defined(__SSE2__)
// psadbw sums eight byte differences into each 64-bit half, so the running totals live in 64-bit
// lanes from the start and no narrow lane can overflow however long the run is.
inline __m128i sadStep(const std::uint8_t* a, const std::uint8_t* b)
{
    return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
}

inline qint64 horizontalSum(__m128i lanes)
{
    // _mm_cvtsi128_si64 reads only the low half, so the high half is first moved down.
    return static_cast<qint64>(_mm_cvtsi128_si64(lanes))
        + static_cast<qint64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
}
#endif

} // namespace

qint64 RowMetrics::sumOfAbsoluteDifferences(const std::uint8_t* a, const std::uint8_t* b, qint64 n)
{
    if (a == nullptr || b == nullptr || n < 1) {
        return 0;
    }
    qint64 i = 0;
    qint64 total = 0;
#if defined(__SSE2__)
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    __m128i acc2 = _mm_setzero_si128();
    __m128i acc3 = _mm_setzero_si128();
    // Four separate accumulators keep the additions from waiting on one another. With n = 150, two
    // rounds cover 128 bytes and the loop below takes the last 22.
    for (; i + 64 <= n; i += 64) {
        acc0 = _mm_add_epi64(acc0, sadStep(a + i, b + i));
        acc1 = _mm_add_epi64(acc1, sadStep(a + i + 16, b + i + 16));
        acc2 = _mm_add_epi64(acc2, sadStep(a + i + 32, b + i + 32));
        acc3 = _mm_add_epi64(acc3, sadStep(a + i + 48, b + i + 48));
    }
    total = horizontalSum(_mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3)));
#endif
    for (; i < n; ++i) {
        total += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    }
    return total;
}

qint64 RowMetrics::sumOfAbsoluteDifferences(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    // The pointer version takes a single length, so a shorter second run would be read past its
    // end.
    precondition(a.size() == b.size(), "compared runs must have equal lengths");
    return sumOfAbsoluteDifferences(a.data(), b.data(), static_cast<qint64>(a.size()));
}

double RowMetrics::meanAbsoluteDifference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    // An empty run must stop here, as the division below would be 0 / 0.
    precondition(!a.empty() && a.size() == b.size(), "compared runs must be non-empty and of equal lengths");
    return static_cast<double>(sumOfAbsoluteDifferences(a, b)) / static_cast<double>(a.size());
}

bool RowMetrics::rowsMatch(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, double tolerance)
{
    // A NaN on either side compares false, so it never matches.
    return meanAbsoluteDifference(a, b) <= tolerance;
}

qint64 RowMetrics::sumOfBytes(const std::uint8_t* bytes, qint64 n)
{
    if (bytes == nullptr || n < 1) {
        return 0;
    }
    qint64 i = 0;
    qint64 total = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        // The difference from zero is the byte itself, so psadbw serves as a widening byte sum.
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), zero));
    }
    total = horizontalSum(acc);
#endif
    // Finishes what is left of the blocks, or the whole run without SSE2, where i and total are
    // still 0.
    for (; i < n; ++i) {
        total += bytes[i];
    }
    return total;
}

} // namespace KestruneKit

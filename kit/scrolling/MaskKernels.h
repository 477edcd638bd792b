#pragma once

#include <QtGlobal>

#include <cstdint>

namespace KestruneKit {

// The overlap search's inner loops over change masks, as sets of functions: one that every x86-64
// runs (SSE2) and, where the processor has AVX2, a wider one chosen once at run time. Every set
// gives exactly the same results; the build itself never assumes more than the baseline.
//
// A mask holds one byte a pixel, 0xFF where the pixel changed and 0 where it is still; a packed
// mask row holds column x as bit (x mod 64) of word (x div 64).
struct MaskKernels {
    // The byte sums of two pixel runs over their changed pixels.
    struct ChangedSums {
        qint64 a = 0;
        qint64 b = 0;
        friend bool operator==(const ChangedSums&, const ChangedSums&) = default;
    };

    // Columns compared and their byte sum (or byte-difference sum).
    struct Walk {
        qint64 columns = 0;
        qint64 sum = 0;
        friend bool operator==(const Walk&, const Walk&) = default;
    };

    const char* name;

    // Marks each pixel of two runs of RGBA pixels changed when its four channel differences sum
    // above `threshold`: with `out`, 0xFF or 0 in out[i]; with `bits`, bit i set in words that
    // start clear. Returns the changed pixels.
    qint64 (*markChanged)(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels, int threshold,
                          std::uint8_t* out, quint64* bits);
    // The same, also adding each run's bytes over the changed pixels to `sums`.
    qint64 (*markChangedSumming)(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels, int threshold,
                                 std::uint8_t* out, quint64* bits, ChangedSums& sums);
    // Over the first `width` columns set in both packed mask rows: their number and the absolute
    // differences of the bytes of pixel rows a and b.
    Walk (*maskedDifference)(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA,
                             const quint64* bitsB, qint64 width);
    // Over the first `width` columns set in both packed mask rows: their number and the byte sum
    // of pixel row a.
    Walk (*maskedBytes)(const std::uint8_t* a, const quint64* bitsA, const quint64* bitsB, qint64 width);
    // maskedDifference, except that the walk may leave the row once its running sum exceeds
    // `limit`: a sum at most `limit` is the whole row's, with all its columns.
    Walk (*maskedDifferenceUpTo)(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA,
                                 const quint64* bitsB, qint64 width, qint64 limit);
    // The bits set in both of two packed mask rows of `words` words.
    qint64 (*sharedBits)(const quint64* a, const quint64* b, qint64 words);

    // The set this processor runs fastest, chosen on first use.
    static const MaskKernels& best();
    // The set every x86-64 runs (plain loops elsewhere).
    static const MaskKernels& baseline();
    // The AVX2 set, or none when this processor or build has none.
    static const MaskKernels* wide();
};

} // namespace KestruneKit

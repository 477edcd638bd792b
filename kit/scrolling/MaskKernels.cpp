/*
 * Compares runs of four-byte pixels and marks those whose summed channel differences exceed a
 * threshold, then uses such marks, packed one bit a pixel, to total bytes or differences over the
 * columns set in two masks. The work exists in a baseline set and, on x86-64, an AVX2 set,
 * gathered in tables of function pointers from which best() picks one for the life of the process.
 * Vector loops take whole blocks and hand their index to a scalar tail, so the two sets must agree
 * on every result. Mask bits are OR-ed in, so the words must start at zero to describe one run
 * alone.
 */
#include "kit/scrolling/MaskKernels.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Guards both the AVX2 functions and the table that refers to them, so other builds need neither.
#define KESTRUNE_WIDE_KERNELS 1
// The wide set is compiled for AVX2 function by function; nothing outside these functions
// assumes more than the build's baseline.
#define KESTRUNE_WIDE __attribute__((target("avx2,popcnt")))
#endif

namespace KestruneKit {
namespace {

using ChangedSums = MaskKernels::ChangedSums;
using Walk = MaskKernels::Walk;

// No qint64 can be greater, so passing this as the limit turns off a walk's early exit.
constexpr qint64 whole = std::numeric_limits<qint64>::max();

// The set bits of a word without popcnt, which the baseline x86-64 lacks.
qint64 bitCount(quint64 v)
{
    // Counts are built up in place: first in pairs of bits, then in half bytes, then in bytes. For
    // 0xFF the steps give 0xAA, 0x44 and 0x08.
    v -= (v >> 1) & 0x5555555555555555ULL;
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    // The multiplication adds all eight byte counts into the top byte; their total is at most 64,
    // so it fits.
    return static_cast<qint64>((v * 0x0101010101010101ULL) >> 56);
}

// The pixels from `from` on, one at a time: every set finishes its runs here.
template <bool withSums>
qint64 markTail(const std::uint8_t* a, const std::uint8_t* b, qint64 from, qint64 pixels, int threshold,
                std::uint8_t* out, quint64* bits, ChangedSums* sums)
{
    qint64 changed = 0;
    for (qint64 i = from; i < pixels; ++i) {
        // The four channel differences add up to at most 1020, so an int is ample.
        int d = 0;
        for (int c = 0; c < 4; ++c) {
            d += std::abs(int(a[i * 4 + c]) - int(b[i * 4 + c]));
        }
        // A byte mark is written for unchanged pixels too, so old contents of out are replaced,
        // whereas bits gains ones and is not cleared. Either pointer may be null when that form is
        // not wanted.
        if (out) {
            out[i] = d > threshold ? 0xFF : 0;
        }
        if (d > threshold) {
            ++changed;
            if (bits) {
                bits[i / 64] |= quint64{1} << (i % 64);
            }
            // The sums pointer is null in the variant without sums, so it must be touched under
            // this condition alone.
            if constexpr (withSums) {
                for (int c = 0; c < 4; ++c) {
                    sums->a += a[i * 4 + c];
                    sums->b += b[i * 4 + c];
                }
            }
        }
    }
    return changed;
}

inline bool bitSet(const quint64* bits, qint64 x)
{
    // Column 70 is bit 6 of word 1.
    return (bits[x / 64] >> (x % 64)) & 1;
}

// The columns from `from` on, one at a time.
template <bool against>
Walk walkTail(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA, const quint64* bitsB, qint64 from,
              qint64 width, Walk result)
{
    // No limit is tested in this loop: the columns left over are added in full, even if the sum
    // passes the caller's limit.
    for (qint64 x = from; x < width; ++x) {
        if (!bitSet(bitsA, x) || !bitSet(bitsB, x)) {
            continue;
        }
        ++result.columns;
        for (int c = 0; c < 4; ++c) {
            // Without `against` the bytes of a are summed as they are and b is not read, which is
            // why it may be null there.
            result.sum += against ? std::abs(int(a[x * 4 + c]) - int(b[x * 4 + c])) : a[x * 4 + c];
        }
    }
    return result;
}

// --- The baseline set ---

#if defined(__SSE2__)
inline qint64 laneTotal(__m128i lanes)
{
    // The low 64-bit half is read directly; the unpack brings the high half down so that it can be
    // read the same way.
    return static_cast<qint64>(_mm_cvtsi128_si64(lanes))
        + static_cast<qint64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
}

inline __m128i loadBytes(const std::uint8_t* p)
{
    // An unaligned load, so rows may begin at any address. It reads 16 bytes, or four pixels, and
    // the caller must have that many left.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The 16-byte pixel masks of four pixels, from bits 0 to 3 of `bits` (a 32-bit lane value
// repeated), each bit widened over its pixel's four channels.
inline __m128i widenBits(__m128i bits, __m128i lanes)
{
    // Each lane tests a bit of its own: bits 0x0005 with lanes 1, 2, 4, 8 gives full masks for
    // pixels 0 and 2 and zero for the others. Later groups of four pass higher lane values instead
    // of shifting the bits.
    return _mm_cmpeq_epi32(_mm_and_si128(bits, lanes), lanes);
}
#endif

template <bool withSums>
qint64 markBaseline(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels, int threshold, std::uint8_t* out,
                    quint64* bits, ChangedSums* sums)
{
    qint64 i = 0;
    qint64 changed = 0;
#if defined(__SSE2__)
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i lowWords = _mm_set1_epi32(0xFFFF);
    const __m128i bound = _mm_set1_epi32(threshold);
    // Each mark is 0xFF or 0, so psadbw against zero counts 255 for every changed pixel.
    const __m128i zero = _mm_setzero_si128();
    __m128i marked = _mm_setzero_si128();
    __m128i sumA = _mm_setzero_si128();
    __m128i sumB = _mm_setzero_si128();
    const auto fourPixels = [&](const std::uint8_t* pa, const std::uint8_t* pb) {
        const __m128i va = loadBytes(pa);
        const __m128i vb = loadBytes(pb);
        // Unsigned subtraction stops at zero, so one of the two directions is zero and the OR
        // leaves the absolute difference: for 10 and 250 it is 0 | 240.
        const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
        // Neighbouring channels are added in 16-bit lanes, since a sum of up to 510 would not fit
        // a byte.
        const __m128i pairs = _mm_add_epi16(_mm_and_si128(d, lowBytes), _mm_srli_epi16(d, 8));
        // The upper pair is added onto the lower one and the mask clears what remains above it.
        // Differences 1, 2, 3, 4 become pairs 3 and 7, then a total of 10.
        const __m128i total = _mm_and_si128(_mm_add_epi16(pairs, _mm_srli_epi32(pairs, 16)), lowWords);
        // All four bytes of a changed pixel set.
        const __m128i marks = _mm_cmpgt_epi32(total, bound);
        if constexpr (withSums) {
            // The mask zeroes unchanged pixels first, so the sum of absolute differences against
            // zero adds up the bytes of changed pixels alone.
            sumA = _mm_add_epi64(sumA, _mm_sad_epu8(_mm_and_si128(va, marks), zero));
            sumB = _mm_add_epi64(sumB, _mm_sad_epu8(_mm_and_si128(vb, marks), zero));
        }
        return marks;
    };
    // Sixteen pixels a round give sixteen one-byte marks, exactly one register; a shorter rest
    // goes to markTail.
    for (; i + 16 <= pixels; i += 16) {
        const std::uint8_t* pa = a + i * 4;
        const std::uint8_t* pb = b + i * 4;
        // The packs saturate as signed numbers, so a lane of all ones (-1) stays all ones and zero
        // stays zero while lanes narrow from 32 bits to 16 and then to 8. Pixel order is kept.
        const __m128i low = _mm_packs_epi32(fourPixels(pa, pb), fourPixels(pa + 16, pb + 16));
        const __m128i high = _mm_packs_epi32(fourPixels(pa + 32, pb + 32), fourPixels(pa + 48, pb + 48));
        const __m128i marks = _mm_packs_epi16(low, high);
        if (out) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), marks);
        }
        marked = _mm_add_epi64(marked, _mm_sad_epu8(marks, zero));
        if (bits) {
            // i is a multiple of 16, so the shift is 0, 16, 32 or 48 and the sixteen bits stay
            // within one word.
            bits[i / 64] |= static_cast<quint64>(static_cast<unsigned>(_mm_movemask_epi8(marks))) << (i % 64);
        }
    }
    // Three changed pixels add up to 765, and 765 / 255 = 3.
    changed = laneTotal(marked) / 0xFF;
    if constexpr (withSums) {
        sums->a += laneTotal(sumA);
        sums->b += laneTotal(sumB);
    }
#endif
    // i is where the vector loop stopped; without SSE2 it is still 0 and the tail does the whole
    // run.
    return changed + markTail<withSums>(a, b, i, pixels, threshold, out, bits, sums);
}

qint64 markChangedBaseline(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels, int threshold,
                           std::uint8_t* out, quint64* bits)
{
    return markBaseline<false>(a, b, pixels, threshold, out, bits, nullptr);
}

qint64 markChangedSummingBaseline(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels, int threshold,
                                  std::uint8_t* out, quint64* bits, ChangedSums& sums)
{
    return markBaseline<true>(a, b, pixels, threshold, out, bits, &sums);
}

// Walks the columns set in both packed mask rows, 64 columns (one word) at a time, leaving as soon
// as the sum exceeds `limit`.
template <bool against>
Walk walkBaseline(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA, const quint64* bitsB,
                  qint64 width, qint64 limit)
{
    qint64 x = 0;
    Walk result;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Group q tests bits 4q to 4q + 3 of a 16-bit part, one bit for each 32-bit lane.
    const __m128i lanes[4] = {_mm_setr_epi32(1, 2, 4, 8), _mm_setr_epi32(16, 32, 64, 128),
                              _mm_setr_epi32(256, 512, 1024, 2048), _mm_setr_epi32(4096, 8192, 16384, 32768)};
    for (; x + 64 <= width; x += 64) {
        const quint64 word = bitsA[x / 64] & bitsB[x / 64];
        // A word without shared columns adds nothing, so none of its pixels are loaded.
        if (word == 0) {
            continue;
        }
        // All columns of the word are counted before its bytes are summed, so on an early return
        // both fields cover the same whole words.
        result.columns += bitCount(word);
        __m128i sums = _mm_setzero_si128();
        for (qint64 part = 0; part < 4; ++part) {
            const auto set = static_cast<int>((word >> (16 * part)) & 0xFFFF);
            if (set == 0) {
                continue;
            }
            const __m128i bits = _mm_set1_epi32(set);
            // Four bytes a pixel: x = 64 and part 2 start at pixel 96, byte 384.
            const qint64 first = (x + 16 * part) * 4;
            for (int q = 0; q < 4; ++q) {
                const __m128i wide = widenBits(bits, lanes[q]);
                const __m128i va = _mm_and_si128(loadBytes(a + first + q * 16), wide);
                // Both sides get the same mask, so unselected pixels contribute |0 - 0|. With zero
                // in place of b, the same instruction yields the plain byte sum of a.
                const __m128i vb = against ? _mm_and_si128(loadBytes(b + first + q * 16), wide) : zero;
                sums = _mm_add_epi64(sums, _mm_sad_epu8(va, vb));
            }
        }
        result.sum += laneTotal(sums);
        // Tested once a word, so the returned sum may pass the limit by up to 64 x 1020 = 65280.
        // It is then a partial total, good for telling that the limit was exceeded.
        if (result.sum > limit) {
            return result;
        }
    }
#endif
    return walkTail<against>(a, b, bitsA, bitsB, x, width, result);
}

Walk maskedDifferenceBaseline(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA,
                              const quint64* bitsB, qint64 width)
{
    return walkBaseline<true>(a, b, bitsA, bitsB, width, whole);
}

Walk maskedBytesBaseline(const std::uint8_t* a, const quint64* bitsA, const quint64* bitsB, qint64 width)
{
    return walkBaseline<false>(a, nullptr, bitsA, bitsB, width, whole);
}

Walk maskedDifferenceUpToBaseline(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA,
                                  const quint64* bitsB, qint64 width, qint64 limit)
{
    return walkBaseline<true>(a, b, bitsA, bitsB, width, limit);
}

// Eight bits a byte folded by psadbw: the SSE2 form of the bit count.
qint64 sharedBitsBaseline(const quint64* a, const quint64* b, qint64 words)
{
    qint64 i = 0;
    qint64 total = 0;
#if defined(__SSE2__)
    const __m128i ones = _mm_set1_epi8(0x55);
    const __m128i pairs = _mm_set1_epi8(0x33);
    const __m128i nibbles = _mm_set1_epi8(0x0F);
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = _mm_setzero_si128();
    for (; i + 2 <= words; i += 2) {
        __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        // The shift works on 64-bit lanes and drags bits across byte borders; the mask removes
        // them. The same holds for the shifts by 2 and 4 below.
        v = _mm_sub_epi8(v, _mm_and_si128(_mm_srli_epi64(v, 1), ones));
        v = _mm_add_epi8(_mm_and_si128(v, pairs), _mm_and_si128(_mm_srli_epi64(v, 2), pairs));
        v = _mm_and_si128(_mm_add_epi8(v, _mm_srli_epi64(v, 4)), nibbles);
        // Folding in every round keeps byte counts at 8 or less, so they cannot overflow however
        // long the row is.
        sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
    }
    total = laneTotal(sums);
#endif
    // Takes the odd last word, or all words in a build without SSE2.
    for (; i < words; ++i) {
        total += bitCount(a[i] & b[i]);
    }
    return total;
}

// --- The wide set ---

#if defined(KESTRUNE_WIDE_KERNELS)
KESTRUNE_WIDE inline __m256i load32(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KESTRUNE_WIDE inline qint64 wideLaneTotal(__m256i lanes)
{
    // Adds the upper 128 bits onto the lower, leaving two 64-bit lanes to total as in laneTotal.
    const __m128i folded = _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    return static_cast<qint64>(_mm_cvtsi128_si64(folded))
        + static_cast<qint64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(folded, folded)));
}

// The marks of eight pixels (32 bytes of each run): all four bytes of a changed pixel set.
template <bool withSums>
KESTRUNE_WIDE inline __m256i markEight(const std::uint8_t* pa, const std::uint8_t* pb, __m256i bound, __m256i& sumA,
                                       __m256i& sumB)
{
    const __m256i va = load32(pa);
    const __m256i vb = load32(pb);
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va));
    // Byte pairs into 16-bit sums (at most 510), then word pairs into each pixel's 32-bit total.
    const __m256i pairs = _mm256_maddubs_epi16(d, _mm256_set1_epi8(1));
    // Multiplying by one and adding neighbours gives at most 1020 a pixel, far inside the signed
    // range that the comparison below works in.
    const __m256i total = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
    const __m256i marks = _mm256_cmpgt_epi32(total, bound);
    if constexpr (withSums) {
        const __m256i zero = _mm256_setzero_si256();
        sumA = _mm256_add_epi64(sumA, _mm256_sad_epu8(_mm256_and_si256(va, marks), zero));
        sumB = _mm256_add_epi64(sumB, _mm256_sad_epu8(_mm256_and_si256(vb, marks), zero));
    }
    return marks;
}

template <bool withSums>
KESTRUNE_WIDE qint64 markWide(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels, int threshold,
                              std::uint8_t* out, quint64* bits, ChangedSums* sums)
{
    qint64 i = 0;
    qint64 changed = 0;
    const __m256i bound = _mm256_set1_epi32(threshold);
    // The packs work within each 128-bit half, leaving the four-pixel groups in the order
    // 0 2 4 6 1 3 5 7: this puts them back.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i sumA = _mm256_setzero_si256();
    __m256i sumB = _mm256_setzero_si256();
    for (; i + 32 <= pixels; i += 32) {
        const std::uint8_t* pa = a + i * 4;
        const std::uint8_t* pb = b + i * 4;
        // The two calls may run in either order; both merely add to sumA and sumB, so the totals
        // come out the same.
        const __m256i first = _mm256_packs_epi32(markEight<withSums>(pa, pb, bound, sumA, sumB),
                                                 markEight<withSums>(pa + 32, pb + 32, bound, sumA, sumB));
        const __m256i second = _mm256_packs_epi32(markEight<withSums>(pa + 64, pb + 64, bound, sumA, sumB),
                                                  markEight<withSums>(pa + 96, pb + 96, bound, sumA, sumB));
        // Without the reordering, marks and mask bits would belong to the wrong pixels, although
        // the changed count would still be right.
        const __m256i marks = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(first, second), order);
        if (out) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), marks);
        }
        // Unsigned matters here: when pixel 31 is marked, a signed value would spread its top bit
        // over the upper half of the 64-bit word below.
        const auto set = static_cast<unsigned>(_mm256_movemask_epi8(marks));
        changed += _mm_popcnt_u32(set);
        if (bits) {
            // i is a multiple of 32, so a block fills either the lower or the upper half of a
            // word.
            bits[i / 64] |= static_cast<quint64>(set) << (i % 64);
        }
    }
    if constexpr (withSums) {
        sums->a += wideLaneTotal(sumA);
        sums->b += wideLaneTotal(sumB);
    }
    return changed + markTail<withSums>(a, b, i, pixels, threshold, out, bits, sums);
}

KESTRUNE_WIDE qint64 markChangedWide(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels, int threshold,
                                     std::uint8_t* out, quint64* bits)
{
    return markWide<false>(a, b, pixels, threshold, out, bits, nullptr);
}

KESTRUNE_WIDE qint64 markChangedSummingWide(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels,
                                            int threshold, std::uint8_t* out, quint64* bits, ChangedSums& sums)
{
    return markWide<true>(a, b, pixels, threshold, out, bits, &sums);
}

// Adds the bytes (or byte differences) of eight pixels under eight bits of `bits` (a 32-bit lane
// value repeated), each bit widened over its pixel's four channels.
template <bool against>
KESTRUNE_WIDE inline __m256i sumEight(const std::uint8_t* pa, const std::uint8_t* pb, __m256i bits, __m256i lanes,
                                      __m256i sums)
{
    // Comparing for equality makes the sign of the lane that holds bit 31 irrelevant.
    const __m256i wide = _mm256_cmpeq_epi32(_mm256_and_si256(bits, lanes), lanes);
    const __m256i va = _mm256_and_si256(load32(pa), wide);
    const __m256i vb = against ? _mm256_and_si256(load32(pb), wide) : _mm256_setzero_si256();
    return _mm256_add_epi64(sums, _mm256_sad_epu8(va, vb));
}

template <bool against>
KESTRUNE_WIDE Walk walkWide(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA, const quint64* bitsB,
                            qint64 width, qint64 limit)
{
    qint64 x = 0;
    Walk result;
    const __m256i lanes[4] = {
        _mm256_setr_epi32(1 << 0, 1 << 1, 1 << 2, 1 << 3, 1 << 4, 1 << 5, 1 << 6, 1 << 7),
        _mm256_setr_epi32(1 << 8, 1 << 9, 1 << 10, 1 << 11, 1 << 12, 1 << 13, 1 << 14, 1 << 15),
        _mm256_setr_epi32(1 << 16, 1 << 17, 1 << 18, 1 << 19, 1 << 20, 1 << 21, 1 << 22, 1 << 23),
        _mm256_setr_epi32(1 << 24, 1 << 25, 1 << 26, 1 << 27, 1 << 28, 1 << 29, 1 << 30,
                          static_cast<int>(0x80000000u))};
    for (; x + 64 <= width; x += 64) {
        const quint64 word = bitsA[x / 64] & bitsB[x / 64];
        if (word == 0) {
            continue;
        }
        result.columns += static_cast<qint64>(_mm_popcnt_u64(word));
        __m256i sums = _mm256_setzero_si256();
        for (qint64 half = 0; half < 2; ++half) {
            // The cast keeps the low 32 bits, so the first round sees columns 0 to 31 of the word
            // and the second columns 32 to 63.
            const auto set = static_cast<unsigned>(word >> (32 * half));
            if (set == 0) {
                continue;
            }
            const __m256i bits = _mm256_set1_epi32(static_cast<int>(set));
            const std::uint8_t* pa = a + (x + 32 * half) * 4;
            // No offset is applied to b when it is not used, because it is null then.
            const std::uint8_t* pb = against ? b + (x + 32 * half) * 4 : nullptr;
            for (int q = 0; q < 4; ++q) {
                sums = sumEight<against>(pa + q * 32, against ? pb + q * 32 : nullptr, bits, lanes[q], sums);
            }
        }
        result.sum += wideLaneTotal(sums);
        // The limit is tested after each 64-column word that shares columns, as in walkBaseline,
        // so both sets stop at the same place with the same partial result.
        if (result.sum > limit) {
            return result;
        }
    }
    return walkTail<against>(a, b, bitsA, bitsB, x, width, result);
}

KESTRUNE_WIDE Walk maskedDifferenceWide(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA,
                                        const quint64* bitsB, qint64 width)
{
    return walkWide<true>(a, b, bitsA, bitsB, width, whole);
}

KESTRUNE_WIDE Walk maskedBytesWide(const std::uint8_t* a, const quint64* bitsA, const quint64* bitsB, qint64 width)
{
    return walkWide<false>(a, nullptr, bitsA, bitsB, width, whole);
}

KESTRUNE_WIDE Walk maskedDifferenceUpToWide(const std::uint8_t* a, const std::uint8_t* b, const quint64* bitsA,
                                            const quint64* bitsB, qint64 width, qint64 limit)
{
    return walkWide<true>(a, b, bitsA, bitsB, width, limit);
}

KESTRUNE_WIDE qint64 sharedBitsWide(const quint64* a, const quint64* b, qint64 words)
{
    // The bits of each half byte looked up sixteen at a time (pshufb), then folded by psadbw.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                           2, 3, 2, 3, 3, 4);
    const __m256i nibbles = _mm256_set1_epi8(0x0F);
    __m256i sums = _mm256_setzero_si256();
    qint64 i = 0;
    for (; i + 4 <= words; i += 4) {
        const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
        // The shuffle looks up within each 128-bit half, hence the table's sixteen entries appear
        // twice. Byte 0xB7 gives 3 for its low half 7 and 3 for its high half 11, six bits in all.
        const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(v, nibbles));
        const __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibbles));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_add_epi8(low, high), _mm256_setzero_si256()));
    }
    qint64 total = wideLaneTotal(sums);
    for (; i < words; ++i) {
        total += static_cast<qint64>(_mm_popcnt_u64(a[i] & b[i]));
    }
    return total;
}

bool processorRunsWide()
{
    // Fills in the processor data that the two queries read, which matters if this runs during
    // static initialisation. Both features are required because the wide functions are compiled
    // for both.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}
#endif

} // namespace

const MaskKernels& MaskKernels::baseline()
{
    // The functions are matched by position, so their order here and in wide() must follow that of
    // the MaskKernels fields.
    static const MaskKernels set{
#if defined(__SSE2__)
        "sse2",
#else
        "plain",
#endif
        markChangedBaseline, markChangedSummingBaseline, maskedDifferenceBaseline, maskedBytesBaseline,
        maskedDifferenceUpToBaseline, sharedBitsBaseline};
    return set;
}

const MaskKernels* MaskKernels::wide()
{
#if defined(KESTRUNE_WIDE_KERNELS)
    static const MaskKernels set{"avx2",
                                 markChangedWide,
                                 markChangedSummingWide,
                                 maskedDifferenceWide,
                                 maskedBytesWide,
                                 maskedDifferenceUpToWide,
                                 sharedBitsWide};
    // The processor is asked once and the answer kept. Callers must expect null, since running the
    // set without AVX2 would end in an illegal instruction.
    static const bool runs = processorRunsWide();
    return runs ? &set : nullptr;
#else
    return nullptr;
#endif
}

const MaskKernels& MaskKernels::best()
{
    // wide() returns the same pointer on both calls, so the test also covers the dereference. The
    // choice is made on first use, and C++ makes that initialisation happen once even with several
    // threads.
    static const MaskKernels& chosen = wide() ? *wide() : baseline();
    return chosen;
}

} // namespace KestruneKit

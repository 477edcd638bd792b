#pragma once

#include "kit/image/Bitmap.h"
#include "kit/scrolling/OverlapVerdict.h"
#include "kit/scrolling/RowRange.h"
#include "kit/scrolling/ScrollDeadlineToken.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace KestruneKit {

// Measures how far the content moved between two frames and composes a run's frames into one
// tall image. A shift s between an earlier frame A and a later frame B means that row k of B
// shows row s + k of A, so B adds s new rows at its bottom.
class Stitcher {
public:
    Stitcher() = delete;

    // A set of overlap rows as bits: row y is bit (y mod 64) of word (y div 64).
    struct RowBitSet {
        std::vector<quint64> words;
        qint64 count = 0; // members, not capacity

        // An empty set able to hold rows 0 ..< end.
        static RowBitSet forRowsBelow(qint64 end);
        void insert(qint64 row);
        bool contains(qint64 row) const;
        // Members of both sets, over the words both have.
        static qint64 sharedCount(const RowBitSet& a, const RowBitSet& b);

        friend bool operator==(const RowBitSet&, const RowBitSet&) = default;
    };

    // How well one trial shift fits a frame pair.
    struct CandidateFit {
        qint64 score = 0; // matching overlap rows inside the accepted window
        RowBitSet informativeMatchedNextRows;
        qint64 interiorMismatches = 0;

        friend bool operator==(const CandidateFit&, const CandidateFit&) = default;
    };

    enum class MaskedRowVerdict { match, mismatch, neutral };

    // Which pixels of two equally sized frames changed. One byte per pixel in pixel order with
    // stride = width: 0xFF where the pixel changed, 0 where it is still (equal within tolerance).
    class ChangeMask {
    public:
        ChangeMask(qint64 stride, std::vector<std::uint8_t> changed);
        // With the changed pixels of each row already counted.
        ChangeMask(qint64 stride, std::vector<std::uint8_t> changed, std::vector<qint64> rowCounts);

        qint64 stride() const { return m_stride; }
        qint64 size() const { return m_stride * static_cast<qint64>(m_rowCounts.size()); }
        bool isStill(qint64 index) const
        {
            return ((changedBits(index / m_stride)[index % m_stride / 64] >> (index % m_stride % 64)) & 1) == 0;
        }
        // The stride bytes of mask row y; only masks made by changeMask or given bytes have them
        // (the overlap search's own masks are packed only).
        const std::uint8_t* changedRow(qint64 y) const { return m_changed.data() + y * m_stride; }
        // The changed pixels of mask row y.
        qint64 changedInRow(qint64 y) const { return m_rowCounts[static_cast<std::size_t>(y)]; }
        // Mask row y packed one bit a column: column x is bit (x mod 64) of word (x div 64), in
        // bitWords() words whose bits past the stride are clear.
        const quint64* changedBits(qint64 y) const { return m_bits.data() + y * m_bitWords; }
        qint64 bitWords() const { return m_bitWords; }

    private:
        friend class Stitcher; // hands the storage on to the next search
        // With the rows already counted and packed; `changed` may be empty.
        ChangeMask(qint64 stride, std::vector<std::uint8_t> changed, std::vector<qint64> rowCounts,
                   std::vector<quint64> bits);
        static qint64 bitWordsFor(qint64 stride);
        // Packed rows for `rows` mask rows of `stride` columns, every bit clear.
        static std::vector<quint64> clearBits(qint64 stride, qint64 rows);
        void packBits();

        qint64 m_stride;
        std::vector<std::uint8_t> m_changed;
        std::vector<qint64> m_rowCounts;
        qint64 m_bitWords = 0;
        std::vector<quint64> m_bits;
    };

    // Per row: the byte sum and the number of the changed pixels.
    struct MaskedRowSignature {
        std::vector<qint64> sums;
        std::vector<qint64> counts;
    };

    struct MaskedScan {
        ChangeMask mask;
        MaskedRowSignature previous;
        MaskedRowSignature next;
    };

    // Columns compared and their byte-difference sum.
    struct MaskedDifference {
        qint64 columns = 0;
        qint64 sum = 0;
        friend bool operator==(const MaskedDifference&, const MaskedDifference&) = default;
    };

    static std::optional<ChangeMask> changeMask(const Bitmap& a, const Bitmap& b, double pixelTolerance);
    // The change mask of a and b with each frame's masked row signature (maskedRowSums), worked
    // out in one pass over the two frames; nothing where changeMask gives no mask.
    struct MaskedScan;
    static std::optional<MaskedScan> maskedScan(const Bitmap& a, const Bitmap& b, double pixelTolerance);
    // Fewest columns a masked comparison must take part in to be judged.
    static qint64 minimumComparablePixels(qint64 width);
    static std::vector<qint64> rowSums(const Bitmap& frame);
    static MaskedRowSignature maskedRowSums(const Bitmap& frame, qint64 stride, const ChangeMask& mask);
    // Over the columns changed both in mask row maskRowA and in mask row maskRowB: their number
    // and the absolute differences of their bytes between the two pixel rows.
    static MaskedDifference maskedRowDifference(const std::uint8_t* rowA, const std::uint8_t* rowB,
                                                const ChangeMask& mask, qint64 maskRowA, qint64 maskRowB,
                                                qint64 width);
    // S[r]: transitions among rows r ..< h (h entries).
    static std::vector<qint64> transitionsFrom(const Bitmap& frame, double pixelTolerance);
    // P[k]: transitions among rows 0 ..< k (h + 1 entries).
    static std::vector<qint64> transitionsBefore(const Bitmap& frame, double pixelTolerance);

    static std::optional<CandidateFit> fit(const Bitmap& a, const Bitmap& b, qint64 shift, double pixelTolerance,
                                           double rowFraction, qint64 budget, qint64 minimumOverlapRows, bool strict);
    static std::optional<CandidateFit> maskedFit(const Bitmap& a, const Bitmap& b, qint64 stride,
                                                 double pixelTolerance, double rowFraction, const ChangeMask& mask,
                                                 qint64 shift, qint64 budget, qint64 minimumOverlapRows);

    // What an overlap search is asked for.
    struct OverlapRequest {
        double pixelTolerance = 2.0;
        double rowFraction = 0.08; // 0 <= f < 1
        qint64 minimumOverlapRows = 24; // at least 1
        std::optional<qint64> anchor; // expected shift: candidates are taken around it
        std::optional<qint64> radius; // half-width of the anchor window
        std::optional<RowRange> range; // shifts to try
        const ScrollDeadlineToken* deadline = nullptr;
        std::function<void(qint64)> onCandidate; // every shift that produced a fit
        std::stop_token cancellation;
    };

    // The vertical shift between two frames, or why there is none. Stops the process when the
    // row fraction lies outside [0, 1) or the minimum overlap is below 1.
    static OverlapVerdict measureOverlap(const Bitmap& previous, const Bitmap& next, const OverlapRequest& request);

    // 0 first, then anchor - radius ... anchor + radius within 0 ... maximumShift; empty when the
    // anchor lies beyond the maximum shift.
    static std::vector<qint64> candidateShifts(qint64 anchor, qint64 maximumShift, std::optional<qint64> radius);

    // Evidence the maskless search computes once per frame pair.
    struct PlainEvidence {
        std::vector<qint64> transitionsFromPrevious;
        std::vector<qint64> transitionsBeforeNext;
        std::vector<qint64> rowSumsPrevious;
        std::vector<qint64> rowSumsNext;
        qint64 signatureTolerance = 0;
    };
    // Evidence the masked search computes once per frame pair.
    struct MaskedEvidence {
        const ChangeMask& mask;
        MaskedRowSignature previous;
        MaskedRowSignature next;
    };

    static OverlapVerdict searchCandidates(const std::vector<qint64>& candidates, const Bitmap& previous,
                                           const Bitmap& next, const OverlapRequest& request,
                                           const PlainEvidence& evidence);
    static OverlapVerdict searchMaskedCandidates(const std::vector<qint64>& candidates, const Bitmap& previous,
                                                 const Bitmap& next, const OverlapRequest& request,
                                                 const MaskedEvidence& evidence);

    // Per-pair entries may be absent; a list may be absent as a whole.
    using ShiftList = std::optional<std::vector<std::optional<qint64>>>;

    // What composing a run's frames is given and whom it tells about each seam. Callbacks come
    // synchronously and in pair order.
    struct StitchRequest {
        qint64 minimumOverlapRows = 24;
        ShiftList anchors; // the shift each pair was measured at during the run
        ShiftList estimatedShifts; // where to splice a pair that cannot be measured
        ShiftList claimedShifts; // the pair's claimed shift; the anchors serve when absent
        std::optional<std::vector<bool>> trustedClaims; // whether a claim may resolve an ambiguous seam
        double pixelTolerance = 2.0;
        std::function<void(qint64 pair, qint64 shift)> onSpliced;
        std::function<void(qint64 pair, qint64 shift)> onMeasured;
        std::function<void(qint64 pair, qint64 shift)> onClaimResolved;
        std::function<void(qint64 pair, qint64 anchorShift, qint64 conflictingShift)> onAmbiguous;
        const ScrollDeadlineToken* deadline = nullptr;
        std::set<qint64> stillPairs; // pairs with evidenced zero motion
        std::stop_token cancellation;
        // Rows of the frames' width composed above the first frame and below the last (the bands a
        // run cut off every frame), so that the whole image is made in one allocation.
        std::optional<Bitmap> above;
        std::optional<Bitmap> below;
    };

    // The tall image: the rows above, frame 0 whole, then the new rows of every later frame and
    // the rows below. None when a pair cannot be joined acceptably or the work is interrupted.
    static std::optional<Bitmap> stitch(const std::vector<Bitmap>& frames, const StitchRequest& request);

    static bool spliceIsConsistent(const Bitmap& a, const Bitmap& b, double pixelTolerance, qint64 shift);
    static qint64 changedColumnCount(const Bitmap& a, const Bitmap& b, double pixelTolerance);
    static bool hasRowTransition(const Bitmap& frame, qint64 lower, qint64 upper, double pixelTolerance);
    static bool overlapHasTexture(const Bitmap& a, const Bitmap& b, double pixelTolerance, qint64 shift);
    // The fitted shift nearest a trusted claim, when no other fit within the claim's tolerance
    // lies more than 2 rows from it.
    static std::optional<qint64> resolveByClaim(qint64 pair, const OverlapVerdict& verdict,
                                                const std::vector<qint64>& candidates,
                                                const std::optional<std::vector<bool>>& trustedClaims,
                                                const ShiftList& claimedShifts, const ShiftList& anchors);
};

} // namespace KestruneKit

#include "kit/scrolling/Stitcher.h"

#include "kit/core/Precondition.h"
#include "kit/scrolling/ExactDecimal.h"
#include "kit/scrolling/MaskKernels.h"
#include "kit/scrolling/RowMetrics.h"
#include "platform/memory/PageMapping.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace KestruneKit {
namespace {

using Verdict = Stitcher::MaskedRowVerdict;

const std::uint8_t* bytesOf(const Bitmap& frame)
{
    return reinterpret_cast<const std::uint8_t*>(frame.pixels().constData());
}

const MaskKernels& kernels()
{
    return MaskKernels::best();
}

// The storage of the last mask searched, handed to the next search. A run searches hundreds of
// frame pairs, and even packed a 1920 x 1080 mask comes to 260 KB: allocated afresh each time, it
// would be mapped and faulted in page by page for every search. Searches may run on several
// threads; one spare is kept, and a finished composition lets it go.
template <typename T>
class Spare {
public:
    // A vector of n elements, their values unspecified.
    std::vector<T> take(std::size_t n)
    {
        std::vector<T> kept;
        {
            std::lock_guard lock(m_mutex);
            kept.swap(m_kept);
        }
        if (kept.capacity() < n) {
            return std::vector<T>(n);
        }
        kept.resize(n);
        return kept;
    }

    void give(std::vector<T>&& storage)
    {
        std::lock_guard lock(m_mutex);
        if (storage.capacity() > m_kept.capacity()) {
            m_kept.swap(storage);
        }
    }

    void clear()
    {
        std::vector<T> dropped;
        std::lock_guard lock(m_mutex);
        dropped.swap(m_kept);
    }

private:
    std::mutex m_mutex;
    std::vector<T> m_kept;
};

Spare<quint64>& spareBits()
{
    static Spare<quint64> spare;
    return spare;
}

void releaseSpares()
{
    spareBits().clear();
}

// Row y of a frame as a pointer into its shared storage: comparisons never copy rows.
const std::uint8_t* rowOf(const Bitmap& frame, qint64 y)
{
    return bytesOf(frame) + y * frame.width() * 4;
}

double meanDifference(const std::uint8_t* a, const std::uint8_t* b, qint64 bytes)
{
    return static_cast<double>(RowMetrics::sumOfAbsoluteDifferences(a, b, bytes)) / static_cast<double>(bytes);
}

// The top and bottom bands of frame A, exempt from the interior budget: 15 % and 5 % of the rows.
qint64 topBand(qint64 h)
{
    return h * 15 / 100;
}

qint64 bottomBand(qint64 h)
{
    return h * 5 / 100;
}

// ceil(h / 10) - 1: the fewest mismatches any overlap may hold.
qint64 mismatchFloor(qint64 h)
{
    return (h + 9) / 10 - 1;
}

qint64 mismatchBudget(qint64 h, qint64 shift, double rowFraction)
{
    return std::max(static_cast<qint64>(static_cast<double>(h - shift) * rowFraction), mismatchFloor(h));
}

// A pixel is still when its four channel differences sum to at most 4 x t; as an integer bound
// on that sum (-1 makes every pixel changed, for a tolerance that is negative or not a number).
int stillThreshold(double pixelTolerance)
{
    const double bound = 4 * pixelTolerance;
    if (!(bound >= 0)) {
        return -1;
    }
    return bound >= 1020 ? 1020 : static_cast<int>(std::floor(bound));
}

qint64 markChangedPixels(const std::uint8_t* a, const std::uint8_t* b, qint64 pixels, int threshold,
                         std::uint8_t* out)
{
    return kernels().markChanged(a, b, pixels, threshold, out, nullptr);
}

// Columns changed in both mask rows r1 and r2 among the first `width`, from the packed rows.
qint64 sharedColumns(const Stitcher::ChangeMask& mask, qint64 r1, qint64 r2, qint64 width)
{
    const quint64* a = mask.changedBits(r1);
    const quint64* b = mask.changedBits(r2);
    if (width == mask.stride()) {
        return kernels().sharedBits(a, b, mask.bitWords());
    }
    const qint64 whole = width / 64;
    qint64 columns = kernels().sharedBits(a, b, whole);
    if (width % 64 != 0) {
        const quint64 part = a[whole] & b[whole] & ((quint64{1} << (width % 64)) - 1);
        columns += kernels().sharedBits(&part, &part, 1);
    }
    return columns;
}

// Columns among the first `width` where both mask rows are set, and the byte differences of rows
// a and b over them; with b absent, the byte sum of row a over them.
Stitcher::MaskedDifference maskedSum(const std::uint8_t* a, const std::uint8_t* b, const Stitcher::ChangeMask& mask,
                                     qint64 maskRowA, qint64 maskRowB, qint64 width)
{
    const quint64* bitsA = mask.changedBits(maskRowA);
    const quint64* bitsB = mask.changedBits(maskRowB);
    const auto walk = b ? kernels().maskedDifference(a, b, bitsA, bitsB, width)
                        : kernels().maskedBytes(a, bitsA, bitsB, width);
    return {walk.columns, walk.sum};
}

// The largest byte-difference sum over `columns` pixels whose mean per byte is still at most t;
// it never shrinks as the columns grow.
qint64 largestSumWithin(double t, qint64 columns)
{
    const double bytes = static_cast<double>(4 * columns);
    const double bound = std::floor(t * bytes);
    if (!(bound >= 0)) {
        return -1; // nothing is within a negative or undefined tolerance
    }
    if (bound >= static_cast<double>(255 * 4 * columns)) {
        return std::numeric_limits<qint64>::max(); // every sum is within
    }
    auto within = static_cast<qint64>(bound);
    // The double product may round either way: settle the bound on the mean's own comparison.
    while (within >= 0 && !(static_cast<double>(within) / bytes <= t)) {
        --within;
    }
    while (static_cast<double>(within + 1) / bytes <= t) {
        ++within;
    }
    return within;
}

// Judges pixel rows over the columns their mask rows share, at one tolerance.
class MaskedRows {
public:
    MaskedRows(const Stitcher::ChangeMask& mask, qint64 width, double t)
        : m_mask(mask)
        , m_width(width)
        , m_minimumColumns(Stitcher::minimumComparablePixels(width))
    {
        // The allowed sum of every column count a row pair can share, worked out once a search
        // rather than for every row judged.
        const qint64 most = std::max(width, mask.stride());
        m_within.resize(static_cast<std::size_t>(most + 1));
        for (qint64 columns = 0; columns <= most; ++columns) {
            m_within[static_cast<std::size_t>(columns)] = largestSumWithin(t, columns);
        }
    }

    // Whether rows a and b (mask rows ra and rb) differ by more than t per byte over the columns
    // changed in both mask rows, or nothing when fewer than the minimum take part.
    std::optional<bool> exceed(const std::uint8_t* a, const std::uint8_t* b, qint64 ra, qint64 rb) const
    {
        const qint64 inA = m_mask.changedInRow(ra);
        const qint64 inB = m_mask.changedInRow(rb);
        if (std::min(inA, inB) < m_minimumColumns) {
            return std::nullopt;
        }
        // Rows changed in so many columns that they must share enough are read at once; the
        // columns of others are counted first, from the packed masks, and rows with too few are
        // left unread.
        std::optional<qint64> columns;
        if (m_width != m_mask.stride() || inA + inB - m_width < m_minimumColumns) {
            columns = sharedColumns(m_mask, ra, rb, m_width);
            if (*columns < m_minimumColumns) {
                return std::nullopt;
            }
        }
        // The allowed sum grows with the columns, and the rows share at most min(inA, inB): a
        // running sum above what that many allow exceeds what the shared ones allow, and the row
        // is left there.
        const qint64 limit = within(columns.value_or(std::min(inA, inB)));
        const auto walk = kernels().maskedDifferenceUpTo(a, b, m_mask.changedBits(ra), m_mask.changedBits(rb),
                                                         m_width, limit);
        if (walk.sum > limit) {
            return true;
        }
        // The walk read the whole row and counted its columns.
        return walk.sum > within(walk.columns);
    }

private:
    qint64 within(qint64 columns) const { return m_within[static_cast<std::size_t>(columns)]; }

    const Stitcher::ChangeMask& m_mask;
    qint64 m_width;
    qint64 m_minimumColumns;
    std::vector<qint64> m_within;
};

// The columns changed both in mask row r1 and in mask row r2.
qint64 changedInBoth(const Stitcher::ChangeMask& mask, qint64 r1, qint64 r2)
{
    return sharedColumns(mask, r1, r2, mask.stride());
}

// Whether each adjacent row pair (r, r + 1) of a frame differs, worked out on first use only.
class AdjacentDifferences {
public:
    AdjacentDifferences(qint64 h, std::function<bool(qint64)> differs)
        : m_known(static_cast<std::size_t>(std::max<qint64>(h, 0)), -1)
        , m_differs(std::move(differs))
    {
    }

    bool operator()(qint64 r)
    {
        auto& known = m_known[static_cast<std::size_t>(r)];
        if (known < 0) {
            known = m_differs(r) ? 1 : 0;
        }
        return known == 1;
    }

private:
    std::vector<std::int8_t> m_known;
    std::function<bool(qint64)> m_differs;
};

// The transitions of one frame between overlap rows that both match, counted from the top of the
// overlap only as far as a question needs: reading a frame's adjacent rows costs as much as
// judging an overlap row, and a window usually proves its eight transitions within a few dozen.
class TransitionCount {
public:
    TransitionCount(const std::vector<Verdict>& verdicts, qint64 frameRowOfFirst, AdjacentDifferences& differs)
        : m_verdicts(verdicts)
        , m_offset(frameRowOfFirst)
        , m_differs(differs)
        , m_before(1, 0)
    {
    }

    // Whether pairs [from, to) (pair p joins overlap rows p and p + 1) hold at least n transitions.
    bool atLeast(qint64 from, qint64 to, qint64 n)
    {
        if (to <= from) {
            return n <= 0;
        }
        extendTo(from);
        while (counted() < to && before(counted()) - before(from) < n) {
            extendTo(counted() + 1);
        }
        return before(std::min(counted(), to)) - before(from) >= n;
    }

    // Whether pair p is a transition between matching rows (counts it when it was not yet).
    bool at(qint64 p)
    {
        extendTo(p + 1);
        return before(p + 1) - before(p) == 1;
    }

private:
    // Pairs below counted() are counted.
    qint64 counted() const { return static_cast<qint64>(m_before.size()) - 1; }
    qint64 before(qint64 p) const { return m_before[static_cast<std::size_t>(p)]; }

    void extendTo(qint64 pairs)
    {
        while (counted() < pairs) {
            const qint64 p = counted();
            const auto i = static_cast<std::size_t>(p);
            const bool transition = m_verdicts[i] == Verdict::match && m_verdicts[i + 1] == Verdict::match
                && m_differs(m_offset + p);
            m_before.push_back(before(p) + (transition ? 1 : 0));
        }
    }

    const std::vector<Verdict>& m_verdicts;
    qint64 m_offset;
    AdjacentDifferences& m_differs;
    std::vector<qint64> m_before;
};

// A fitted shift's accepted window (overlap rows [from, end)) and the verdict of every overlap
// row, from which the informative rows are read when someone asks for them.
struct WindowFit {
    Stitcher::CandidateFit fit;
    qint64 from = 0;
    qint64 end = 0;
    std::vector<Verdict> verdicts;
};

// The rows of B inside the window that match, follow a matching row and differ from it.
Stitcher::RowBitSet informativeRows(const WindowFit& window, AdjacentDifferences& bDiffers)
{
    TransitionCount transitions(window.verdicts, 0, bDiffers);
    auto rows = Stitcher::RowBitSet::forRowsBelow(window.end);
    for (qint64 y = window.from + 1; y < window.end; ++y) {
        if (transitions.at(y - 1)) {
            rows.insert(y);
        }
    }
    return rows;
}

// No row is suspected before it is judged.
constexpr auto noSuspects = [](qint64) { return false; };

// The candidate fit at shift s given the verdict of each overlap row and whether adjacent rows of
// A and of B differ; the window's informative rows are left for informativeRows. Interior rows
// that `suspect` names are judged first: the verdicts are the same in any order, and a wrong
// shift reaches its budget of mismatches sooner when the rows likely to mismatch come first.
template <typename VerdictOf, typename Suspect = std::remove_cvref_t<decltype(noSuspects)>>
std::optional<WindowFit> fitCore(qint64 h, qint64 s, double f, qint64 budget, qint64 m, bool strict,
                                 VerdictOf&& verdictOf, AdjacentDifferences& aDiffers, AdjacentDifferences& bDiffers,
                                 const Suspect& suspect = noSuspects)
{
    const qint64 len = h - s;
    precondition(s >= 0 && len >= 1, "a fitted shift must lie within the frame");
    const qint64 top = topBand(h);
    const qint64 bottom = bottomBand(h);
    const qint64 topTrim = std::min(top, len - m);
    const qint64 bottomTrim = std::min(bottom, len - m);
    if (topTrim < 0 || bottomTrim < 0) {
        return std::nullopt; // no window can hold m rows
    }

    std::vector<Verdict> verdicts(static_cast<std::size_t>(len));
    const qint64 interiorStart = std::min(len, top);
    const qint64 interiorEnd = std::max(interiorStart, len - bottom);
    qint64 mismatches = 0;
    // The interior first: a wrong shift is abandoned as soon as it runs over its budget.
    for (const bool suspects : {true, false}) {
        for (qint64 k = interiorStart; k < interiorEnd; ++k) {
            if (suspect(k) != suspects) {
                continue;
            }
            const Verdict verdict = verdictOf(k);
            verdicts[static_cast<std::size_t>(k)] = verdict;
            if (verdict == Verdict::mismatch && ++mismatches > budget) {
                return std::nullopt;
            }
        }
    }
    for (qint64 k = 0; k < interiorStart; ++k) {
        verdicts[static_cast<std::size_t>(k)] = verdictOf(k);
        mismatches += verdicts[static_cast<std::size_t>(k)] == Verdict::mismatch ? 1 : 0;
    }
    for (qint64 k = interiorEnd; k < len; ++k) {
        verdicts[static_cast<std::size_t>(k)] = verdictOf(k);
        mismatches += verdicts[static_cast<std::size_t>(k)] == Verdict::mismatch ? 1 : 0;
    }
    if (mismatches > budget + top + bottom) {
        return std::nullopt;
    }

    const auto at = [&](qint64 k) { return verdicts[static_cast<std::size_t>(k)]; };
    std::vector<qint64> mismatchesBefore(static_cast<std::size_t>(len + 1), 0);
    std::vector<qint64> matchesBefore(static_cast<std::size_t>(len + 1), 0);
    for (qint64 k = 0; k < len; ++k) {
        const auto i = static_cast<std::size_t>(k);
        mismatchesBefore[i + 1] = mismatchesBefore[i] + (at(k) == Verdict::mismatch ? 1 : 0);
        matchesBefore[i + 1] = matchesBefore[i] + (at(k) == Verdict::match ? 1 : 0);
    }
    // Informative transitions between matching rows; pair k joins overlap rows k and k + 1.
    TransitionCount aTransitions(verdicts, s, aDiffers);
    TransitionCount bTransitions(verdicts, 0, bDiffers);

    const qint64 floor = mismatchFloor(h);
    for (qint64 k = 0; k <= topTrim; ++k) {
        if (k > 0 && at(k - 1) != Verdict::mismatch) {
            continue;
        }
        for (qint64 l = 0; l <= bottomTrim; ++l) {
            if (l > 0 && at(len - l) != Verdict::mismatch) {
                continue;
            }
            const qint64 window = len - k - l;
            if (window < m) {
                break;
            }
            const qint64 end = len - l;
            const auto e = static_cast<std::size_t>(end);
            const auto b = static_cast<std::size_t>(k);
            const qint64 inside = mismatchesBefore[e] - mismatchesBefore[b];
            const qint64 allowed = strict ? 0 : std::max(static_cast<qint64>(static_cast<double>(window) * f), floor);
            if (inside > allowed || !aTransitions.atLeast(k, end - 1, 8) || !bTransitions.atLeast(k, end - 1, 8)) {
                continue;
            }
            WindowFit fit;
            fit.fit.score = matchesBefore[e] - matchesBefore[b];
            fit.fit.interiorMismatches = inside;
            fit.from = k;
            fit.end = end;
            fit.verdicts = std::move(verdicts);
            return fit;
        }
    }
    return std::nullopt;
}

// fitCore with the window's informative rows filled in.
template <typename VerdictOf>
std::optional<Stitcher::CandidateFit> completeFit(qint64 h, qint64 s, double f, qint64 budget, qint64 m, bool strict,
                                                  VerdictOf&& verdictOf, AdjacentDifferences& aDiffers,
                                                  AdjacentDifferences& bDiffers)
{
    auto window = fitCore(h, s, f, budget, m, strict, std::forward<VerdictOf>(verdictOf), aDiffers, bDiffers);
    if (!window) {
        return std::nullopt;
    }
    window->fit.informativeMatchedNextRows = informativeRows(*window, bDiffers);
    return std::move(window->fit);
}

Verdict plainVerdict(const Bitmap& a, const Bitmap& b, qint64 s, qint64 k, double t)
{
    const qint64 bytes = a.width() * 4;
    return meanDifference(rowOf(a, s + k), rowOf(b, k), bytes) <= t ? Verdict::match : Verdict::mismatch;
}

Verdict maskedVerdict(const Bitmap& a, const Bitmap& b, const MaskedRows& rows, qint64 s, qint64 k)
{
    const auto exceeds = rows.exceed(rowOf(a, s + k), rowOf(b, k), s + k, k);
    if (!exceeds) {
        return Verdict::neutral;
    }
    return *exceeds ? Verdict::mismatch : Verdict::match;
}

AdjacentDifferences plainDifferences(const Bitmap& frame, double t)
{
    const qint64 bytes = frame.width() * 4;
    return AdjacentDifferences(frame.height(), [&frame, bytes, t](qint64 r) {
        return meanDifference(rowOf(frame, r), rowOf(frame, r + 1), bytes) > t;
    });
}

// Whether masked rows r and r + 1 of a frame differ: judged over enough columns and above t.
AdjacentDifferences maskedDifferences(const Bitmap& frame, const MaskedRows& rows)
{
    return AdjacentDifferences(frame.height(), [&frame, &rows](qint64 r) {
        return rows.exceed(rowOf(frame, r), rowOf(frame, r + 1), r, r + 1).value_or(false);
    });
}

struct CandidateRecord {
    qint64 shift;
    WindowFit window;
    bool informativeKnown = false;

    const Stitcher::CandidateFit& fit() const { return window.fit; }
    // The informative rows are read only when a rival must be weighed against them.
    const Stitcher::RowBitSet& informative(AdjacentDifferences& bDiffers)
    {
        if (!informativeKnown) {
            window.fit.informativeMatchedNextRows = informativeRows(window, bDiffers);
            informativeKnown = true;
        }
        return window.fit.informativeMatchedNextRows;
    }
};

// The verdict over the fitted candidates, or the best record's index when every rival is dismissed.
std::variant<OverlapVerdict, std::size_t> judgeRecords(std::vector<CandidateRecord>& records, double f,
                                                       AdjacentDifferences& bDiffers)
{
    if (records.empty()) {
        return OverlapVerdict::noAlignment();
    }
    std::size_t bestIndex = 0;
    for (std::size_t i = 1; i < records.size(); ++i) {
        if (records[i].fit().score > records[bestIndex].fit().score) {
            bestIndex = i;
        }
    }
    CandidateRecord& best = records[bestIndex];
    const auto farFromBest = [&](const CandidateRecord& record) { return std::abs(record.shift - best.shift) >= 3; };
    const auto ambiguousWith = [&](const CandidateRecord& rival) {
        const bool dominates = std::ranges::none_of(records, [&](const CandidateRecord& record) {
            return farFromBest(record) && best.fit().score < 2 * record.fit().score;
        });
        return OverlapVerdict::ambiguous(best.shift, rival.shift, dominates);
    };
    const ExactDecimal fraction = ExactDecimal::of(f);
    for (CandidateRecord& rival : records) {
        if (!farFromBest(rival)) {
            continue;
        }
        if (best.fit().score < 2 * rival.fit().score) {
            return ambiguousWith(rival);
        }
        const auto& rivalRows = rival.informative(bDiffers);
        const qint64 shared = Stitcher::RowBitSet::sharedCount(best.informative(bDiffers), rivalRows);
        if (2 * shared < rivalRows.count) {
            continue; // its evidence rests on other rows
        }
        const qint64 rivalTotal = rival.fit().score + rival.fit().interiorMismatches;
        const qint64 bestTotal = best.fit().score + best.fit().interiorMismatches;
        if (rivalTotal <= 0 || bestTotal <= 0) {
            return ambiguousWith(rival);
        }
        // Dismissed when the rival's mismatch rate exceeds the best's by more than f, exactly.
        const qint64 excess = checkedAdd(checkedMultiply(rival.fit().interiorMismatches, bestTotal),
                                         -checkedMultiply(best.fit().interiorMismatches, rivalTotal));
        if (!fraction.productIsBelow(rivalTotal, bestTotal, excess)) {
            return ambiguousWith(rival);
        }
    }
    return bestIndex;
}

// The cheap pre-filter of shift s: too many rows between the bands whose signatures disagree
// reject it before any pixel is compared.
template <typename RowMismatches>
bool prefilterRejects(qint64 h, qint64 s, qint64 budget, RowMismatches&& rowMismatches)
{
    const qint64 len = h - s;
    qint64 mismatches = 0;
    for (qint64 j = std::min(topBand(h), len); j < len - bottomBand(h); ++j) {
        if (rowMismatches(j) && ++mismatches > budget) {
            return true;
        }
    }
    return false;
}

// Tries every candidate in order (unless the pre-filter rejects it) and judges the fits found;
// stops at the first interruption.
template <typename Rejects, typename FitAt>
std::variant<OverlapVerdict, std::size_t> searchWith(const std::vector<qint64>& candidates, qint64 h,
                                                     const Stitcher::OverlapRequest& request,
                                                     std::vector<CandidateRecord>& records, Rejects&& rejects,
                                                     FitAt&& fitAt, AdjacentDifferences& bDiffers)
{
    for (const qint64 s : candidates) {
        if (const auto interrupt = ScrollDeadlineToken::pendingInterrupt(request.cancellation, request.deadline)) {
            return OverlapVerdict::interrupted(*interrupt);
        }
        const qint64 budget = mismatchBudget(h, s, request.rowFraction);
        if (rejects(s, budget)) {
            continue;
        }
        if (auto fit = fitAt(s, budget)) {
            records.push_back({s, std::move(*fit)});
            if (request.onCandidate) {
                request.onCandidate(s);
            }
        }
    }
    return judgeRecords(records, request.rowFraction, bDiffers);
}

void preconditions(const Stitcher::OverlapRequest& request)
{
    precondition(request.rowFraction >= 0 && request.rowFraction < 1, "row fraction must lie in [0, 1)");
    precondition(request.minimumOverlapRows >= 1, "minimum overlap must be at least one row");
}

std::vector<qint64> fullList(qint64 maximumShift)
{
    std::vector<qint64> list;
    list.reserve(static_cast<std::size_t>(std::max<qint64>(maximumShift + 1, 0)));
    for (qint64 s = 0; s <= maximumShift; ++s) {
        list.push_back(s);
    }
    return list;
}

std::vector<qint64> rangeList(const RowRange& range, qint64 maximumShift)
{
    std::vector<qint64> list{0};
    for (qint64 s = std::max<qint64>(0, range.lower()); s <= std::min(range.upper() - 1, maximumShift); ++s) {
        if (s != 0) {
            list.push_back(s);
        }
    }
    return list;
}

qint64 claimTolerance(qint64 claim)
{
    return claim < 160 ? 8 : claim / 20;
}

// The candidate nearest the claim; the larger on equal distance.
std::optional<qint64> nearestTo(const std::vector<qint64>& candidates, qint64 claim)
{
    std::optional<qint64> nearest;
    for (const qint64 y : candidates) {
        if (!nearest || std::abs(y - claim) < std::abs(*nearest - claim)
            || (std::abs(y - claim) == std::abs(*nearest - claim) && y > *nearest)) {
            nearest = y;
        }
    }
    return nearest;
}

std::optional<qint64> entry(const Stitcher::ShiftList& list, qint64 pair)
{
    if (!list || pair < 0 || pair >= static_cast<qint64>(list->size())) {
        return std::nullopt;
    }
    return (*list)[static_cast<std::size_t>(pair)];
}

bool isTrusted(const std::optional<std::vector<bool>>& trustedClaims, qint64 pair)
{
    return trustedClaims && pair >= 0 && pair < static_cast<qint64>(trustedClaims->size())
        && (*trustedClaims)[static_cast<std::size_t>(pair)];
}

std::optional<qint64> claimFor(const Stitcher::ShiftList& claimedShifts, const Stitcher::ShiftList& anchors, qint64 pair)
{
    return claimedShifts ? entry(claimedShifts, pair) : entry(anchors, pair);
}

} // namespace

// --- Sets, masks and signatures ---

Stitcher::RowBitSet Stitcher::RowBitSet::forRowsBelow(qint64 end)
{
    RowBitSet set;
    set.words.assign(static_cast<std::size_t>((std::max<qint64>(end, 0) + 63) / 64), 0);
    return set;
}

void Stitcher::RowBitSet::insert(qint64 row)
{
    auto& word = words[static_cast<std::size_t>(row / 64)];
    const quint64 bit = quint64{1} << (row % 64);
    if ((word & bit) == 0) {
        word |= bit;
        ++count;
    }
}

bool Stitcher::RowBitSet::contains(qint64 row) const
{
    const auto index = static_cast<std::size_t>(row / 64);
    return row >= 0 && index < words.size() && (words[index] >> (row % 64)) & 1;
}

qint64 Stitcher::RowBitSet::sharedCount(const RowBitSet& a, const RowBitSet& b)
{
    const auto words = static_cast<qint64>(std::min(a.words.size(), b.words.size()));
    return kernels().sharedBits(a.words.data(), b.words.data(), words);
}

Stitcher::ChangeMask::ChangeMask(qint64 stride, std::vector<std::uint8_t> changed)
    : m_stride(stride)
    , m_changed(std::move(changed))
{
    precondition(stride > 0 && static_cast<qint64>(m_changed.size()) % stride == 0, "mask rows must be whole");
    m_rowCounts.resize(m_changed.size() / static_cast<std::size_t>(stride));
    packBits();
    for (std::size_t y = 0; y < m_rowCounts.size(); ++y) {
        const quint64* row = changedBits(static_cast<qint64>(y));
        m_rowCounts[y] = kernels().sharedBits(row, row, m_bitWords);
    }
}

Stitcher::ChangeMask::ChangeMask(qint64 stride, std::vector<std::uint8_t> changed, std::vector<qint64> rowCounts)
    : m_stride(stride)
    , m_changed(std::move(changed))
    , m_rowCounts(std::move(rowCounts))
{
    precondition(stride > 0 && m_rowCounts.size() * static_cast<std::size_t>(stride) == m_changed.size(),
                 "mask rows must be whole and counted");
    packBits();
}

Stitcher::ChangeMask::ChangeMask(qint64 stride, std::vector<std::uint8_t> changed, std::vector<qint64> rowCounts,
                                 std::vector<quint64> bits)
    : m_stride(stride)
    , m_changed(std::move(changed))
    , m_rowCounts(std::move(rowCounts))
    , m_bitWords(bitWordsFor(stride))
    , m_bits(std::move(bits))
{
    precondition(stride > 0
                     && (m_changed.empty() || m_rowCounts.size() * static_cast<std::size_t>(stride) == m_changed.size())
                     && m_rowCounts.size() * static_cast<std::size_t>(m_bitWords) == m_bits.size(),
                 "mask rows must be whole, counted and packed");
}

qint64 Stitcher::ChangeMask::bitWordsFor(qint64 stride)
{
    // An even number of words a row, so that the counts can take two words at a time.
    return (stride + 127) / 128 * 2;
}

std::vector<quint64> Stitcher::ChangeMask::clearBits(qint64 stride, qint64 rows)
{
    auto bits = spareBits().take(static_cast<std::size_t>(rows * bitWordsFor(stride)));
    std::fill(bits.begin(), bits.end(), 0);
    return bits;
}

void Stitcher::ChangeMask::packBits()
{
    m_bitWords = bitWordsFor(m_stride);
    const auto rows = static_cast<qint64>(m_rowCounts.size());
    m_bits = clearBits(m_stride, rows);
    for (qint64 y = 0; y < rows; ++y) {
        const std::uint8_t* row = changedRow(y);
        quint64* words = m_bits.data() + y * m_bitWords;
        for (qint64 x = 0; x < m_stride; ++x) {
            if (row[x] != 0) {
                words[x / 64] |= quint64{1} << (x % 64);
            }
        }
    }
}

std::optional<Stitcher::ChangeMask> Stitcher::changeMask(const Bitmap& a, const Bitmap& b, double pixelTolerance)
{
    const qint64 w = a.width();
    const qint64 h = a.height();
    if (w * h == 0 || w != b.width() || h != b.height()) {
        return std::nullopt;
    }
    // Every byte is written below; the packed rows are set as the pixels are marked.
    std::vector<std::uint8_t> changed(static_cast<std::size_t>(w * h));
    std::vector<quint64> bits = ChangeMask::clearBits(w, h);
    const qint64 bitWords = ChangeMask::bitWordsFor(w);
    std::vector<qint64> rowCounts(static_cast<std::size_t>(h));
    const int threshold = stillThreshold(pixelTolerance);
    qint64 changedCount = 0;
    for (qint64 y = 0; y < h; ++y) {
        auto& count = rowCounts[static_cast<std::size_t>(y)];
        count = kernels().markChanged(rowOf(a, y), rowOf(b, y), w, threshold, changed.data() + y * w,
                                      bits.data() + y * bitWords);
        changedCount += count;
    }
    if (changedCount == w * h || changedCount < 8 * minimumComparablePixels(w)) {
        spareBits().give(std::move(bits));
        return std::nullopt;
    }
    return ChangeMask(w, std::move(changed), std::move(rowCounts), std::move(bits));
}

std::optional<Stitcher::MaskedScan> Stitcher::maskedScan(const Bitmap& a, const Bitmap& b, double pixelTolerance)
{
    const qint64 w = a.width();
    const qint64 h = a.height();
    if (w * h == 0 || w != b.width() || h != b.height()) {
        return std::nullopt;
    }
    // The search reads the mask only as packed rows, set as the pixels are marked: no mask bytes.
    std::vector<quint64> bits = ChangeMask::clearBits(w, h);
    const qint64 bitWords = ChangeMask::bitWordsFor(w);
    std::vector<qint64> rowCounts(static_cast<std::size_t>(h));
    MaskedRowSignature previous;
    MaskedRowSignature next;
    previous.sums.resize(static_cast<std::size_t>(h));
    next.sums.resize(static_cast<std::size_t>(h));
    const int threshold = stillThreshold(pixelTolerance);
    qint64 changedCount = 0;
    for (qint64 y = 0; y < h; ++y) {
        const auto i = static_cast<std::size_t>(y);
        MaskKernels::ChangedSums sums;
        rowCounts[i] = kernels().markChangedSumming(rowOf(a, y), rowOf(b, y), w, threshold, nullptr,
                                                    bits.data() + y * bitWords, sums);
        previous.sums[i] = sums.a;
        next.sums[i] = sums.b;
        changedCount += rowCounts[i];
    }
    if (changedCount == w * h || changedCount < 8 * minimumComparablePixels(w)) {
        spareBits().give(std::move(bits));
        return std::nullopt;
    }
    // Each frame's row signature counts the changed pixels of its own mask row.
    previous.counts = rowCounts;
    next.counts = rowCounts;
    return MaskedScan{ChangeMask(w, {}, std::move(rowCounts), std::move(bits)), std::move(previous), std::move(next)};
}

qint64 Stitcher::minimumComparablePixels(qint64 width)
{
    return std::min((width + 3) / 4, std::max<qint64>(128, width / 50));
}

std::vector<qint64> Stitcher::rowSums(const Bitmap& frame)
{
    std::vector<qint64> sums(static_cast<std::size_t>(frame.height()));
    for (qint64 y = 0; y < frame.height(); ++y) {
        sums[static_cast<std::size_t>(y)] = RowMetrics::sumOfBytes(rowOf(frame, y), frame.width() * 4);
    }
    return sums;
}

Stitcher::MaskedRowSignature Stitcher::maskedRowSums(const Bitmap& frame, qint64 stride, const ChangeMask& mask)
{
    precondition(stride == mask.stride() && stride == frame.width() && mask.size() == frame.width() * frame.height(),
                 "mask must match the frame");
    MaskedRowSignature signature;
    signature.sums.resize(static_cast<std::size_t>(frame.height()));
    signature.counts.resize(static_cast<std::size_t>(frame.height()));
    for (qint64 y = 0; y < frame.height(); ++y) {
        const auto row = maskedSum(rowOf(frame, y), nullptr, mask, y, y, frame.width());
        signature.sums[static_cast<std::size_t>(y)] = row.sum;
        signature.counts[static_cast<std::size_t>(y)] = row.columns;
    }
    return signature;
}

Stitcher::MaskedDifference Stitcher::maskedRowDifference(const std::uint8_t* rowA, const std::uint8_t* rowB,
                                                         const ChangeMask& mask, qint64 maskRowA, qint64 maskRowB,
                                                         qint64 width)
{
    return maskedSum(rowA, rowB, mask, maskRowA, maskRowB, width);
}

std::vector<qint64> Stitcher::transitionsFrom(const Bitmap& frame, double pixelTolerance)
{
    const qint64 h = frame.height();
    std::vector<qint64> counts(static_cast<std::size_t>(h), 0);
    const qint64 bytes = frame.width() * 4;
    for (qint64 r = h - 2; r >= 0; --r) {
        const bool transition = meanDifference(rowOf(frame, r), rowOf(frame, r + 1), bytes) > pixelTolerance;
        counts[static_cast<std::size_t>(r)] = counts[static_cast<std::size_t>(r + 1)] + (transition ? 1 : 0);
    }
    return counts;
}

std::vector<qint64> Stitcher::transitionsBefore(const Bitmap& frame, double pixelTolerance)
{
    const qint64 h = frame.height();
    std::vector<qint64> counts(static_cast<std::size_t>(h + 1), 0);
    const qint64 bytes = frame.width() * 4;
    for (qint64 r = 0; r + 1 < h; ++r) {
        const bool transition = meanDifference(rowOf(frame, r), rowOf(frame, r + 1), bytes) > pixelTolerance;
        counts[static_cast<std::size_t>(r + 2)] = counts[static_cast<std::size_t>(r + 1)] + (transition ? 1 : 0);
    }
    return counts;
}

// --- Candidate fits ---

std::optional<Stitcher::CandidateFit> Stitcher::fit(const Bitmap& a, const Bitmap& b, qint64 shift,
                                                    double pixelTolerance, double rowFraction, qint64 budget,
                                                    qint64 minimumOverlapRows, bool strict)
{
    auto aDiffers = plainDifferences(a, pixelTolerance);
    auto bDiffers = plainDifferences(b, pixelTolerance);
    return completeFit(
        a.height(), shift, rowFraction, budget, minimumOverlapRows, strict,
        [&](qint64 k) { return plainVerdict(a, b, shift, k, pixelTolerance); }, aDiffers, bDiffers);
}

std::optional<Stitcher::CandidateFit> Stitcher::maskedFit(const Bitmap& a, const Bitmap& b, qint64 stride,
                                                          double pixelTolerance, double rowFraction,
                                                          const ChangeMask& mask, qint64 shift, qint64 budget,
                                                          qint64 minimumOverlapRows)
{
    precondition(stride == mask.stride() && stride == a.width(), "mask must match the frames");
    const MaskedRows rows(mask, a.width(), pixelTolerance);
    auto aDiffers = maskedDifferences(a, rows);
    auto bDiffers = maskedDifferences(b, rows);
    return completeFit(
        a.height(), shift, rowFraction, budget, minimumOverlapRows, false,
        [&](qint64 k) { return maskedVerdict(a, b, rows, shift, k); }, aDiffers,
        bDiffers);
}

// --- Overlap search ---

std::vector<qint64> Stitcher::candidateShifts(qint64 anchor, qint64 maximumShift, std::optional<qint64> radius)
{
    if (maximumShift < anchor) {
        return {};
    }
    const qint64 r = radius.value_or(anchor < 320 ? 64 : anchor / 5);
    const qint64 lo = std::max<qint64>(0, anchor - r);
    const qint64 hi = std::min(anchor + r, maximumShift);
    std::vector<qint64> list{0};
    for (qint64 s = lo; s <= hi; ++s) {
        if (s != 0) {
            list.push_back(s);
        }
    }
    return list;
}

OverlapVerdict Stitcher::searchCandidates(const std::vector<qint64>& candidates, const Bitmap& previous,
                                          const Bitmap& next, const OverlapRequest& request,
                                          const PlainEvidence& evidence)
{
    const qint64 h = previous.height();
    const double t = request.pixelTolerance;
    const double f = request.rowFraction;
    // Adjacent-row differences of each frame, read off the transition counts computed once.
    AdjacentDifferences aDiffers(h, [&](qint64 r) {
        const auto i = static_cast<std::size_t>(r);
        return evidence.transitionsFromPrevious[i] - evidence.transitionsFromPrevious[i + 1] == 1;
    });
    AdjacentDifferences bDiffers(h, [&](qint64 r) {
        const auto i = static_cast<std::size_t>(r);
        return evidence.transitionsBeforeNext[i + 2] - evidence.transitionsBeforeNext[i + 1] == 1;
    });
    const auto fitAt = [&](qint64 s, qint64 budget, bool strict) {
        return fitCore(
            h, s, f, budget, request.minimumOverlapRows, strict,
            [&](qint64 k) { return plainVerdict(previous, next, s, k, t); }, aDiffers, bDiffers);
    };

    std::vector<CandidateRecord> records;
    const auto rejects = [&](qint64 s, qint64 budget) {
        // Each frame's part of the overlap must hold at least 8 transitions.
        if (evidence.transitionsFromPrevious[static_cast<std::size_t>(s)] < 8
            || evidence.transitionsBeforeNext[static_cast<std::size_t>(h - s)] < 8) {
            return true;
        }
        return prefilterRejects(h, s, budget, [&](qint64 j) {
            const qint64 difference = evidence.rowSumsPrevious[static_cast<std::size_t>(s + j)]
                - evidence.rowSumsNext[static_cast<std::size_t>(j)];
            return std::abs(difference) > evidence.signatureTolerance;
        });
    };
    const auto judged = searchWith(
        candidates, h, request, records, rejects, [&](qint64 s, qint64 budget) { return fitAt(s, budget, false); },
        bDiffers);
    if (const auto* verdict = std::get_if<OverlapVerdict>(&judged)) {
        return *verdict;
    }
    const CandidateRecord& best = records[std::get<std::size_t>(judged)];
    if (best.shift != 0 || best.fit().interiorMismatches == 0) {
        return OverlapVerdict::aligned(best.shift);
    }
    // Standing still with mismatches is claimed only by a strict fit without any.
    if (const auto interrupt = ScrollDeadlineToken::pendingInterrupt(request.cancellation, request.deadline)) {
        return OverlapVerdict::interrupted(*interrupt);
    }
    return fitAt(0, 0, true) ? OverlapVerdict::aligned(0) : OverlapVerdict::noAlignment();
}

OverlapVerdict Stitcher::searchMaskedCandidates(const std::vector<qint64>& candidates, const Bitmap& previous,
                                                const Bitmap& next, const OverlapRequest& request,
                                                const MaskedEvidence& evidence)
{
    const qint64 h = previous.height();
    const qint64 w = previous.width();
    const double t = request.pixelTolerance;
    const double f = request.rowFraction;
    const qint64 minimumColumns = minimumComparablePixels(w);
    const MaskedRows rows(evidence.mask, w, t);
    auto aDiffers = maskedDifferences(previous, rows);
    auto bDiffers = maskedDifferences(next, rows);

    // The tolerance on the sums of n pixels, for every n a row can hold: worked out once, not for
    // every row of every candidate.
    std::vector<qint64> sumTolerance(static_cast<std::size_t>(w + 1));
    for (qint64 n = 0; n <= w; ++n) {
        sumTolerance[static_cast<std::size_t>(n)] = static_cast<qint64>(std::ceil(4 * t * static_cast<double>(n)));
    }
    std::vector<CandidateRecord> records;
    const auto rejects = [&](qint64 s, qint64 budget) {
        return prefilterRejects(h, s, budget, [&](qint64 j) {
            const qint64 nA = evidence.previous.counts[static_cast<std::size_t>(s + j)];
            const qint64 nB = evidence.next.counts[static_cast<std::size_t>(j)];
            if (nA + nB - w < minimumColumns) {
                return false; // too few columns changed in both rows to judge
            }
            // The sums may differ by the columns changed in one row only, plus tolerance on the rest.
            const qint64 allowed = 1020 * (std::min(w - nB, nA) + std::min(w - nA, nB))
                + sumTolerance[static_cast<std::size_t>(std::min(nA, nB))];
            const qint64 difference = evidence.previous.sums[static_cast<std::size_t>(s + j)]
                - evidence.next.sums[static_cast<std::size_t>(j)];
            return std::abs(difference) > allowed;
        });
    };
    // Rows whose changed pixels average far apart in the two frames (by more than 16 levels a
    // channel): likely mismatches.
    constexpr qint64 apart = 4 * 16;
    const auto averagesApart = [&](qint64 s, qint64 k) {
        const auto i = static_cast<std::size_t>(s + k);
        const auto j = static_cast<std::size_t>(k);
        const qint64 nA = evidence.previous.counts[i];
        const qint64 nB = evidence.next.counts[j];
        if (nA < minimumColumns || nB < minimumColumns) {
            return false;
        }
        return std::abs(evidence.previous.sums[i] * nB - evidence.next.sums[j] * nA) > apart * nA * nB;
    };
    const auto fitAt = [&](qint64 s, qint64 budget) {
        return fitCore(
            h, s, f, budget, request.minimumOverlapRows, false,
            [&](qint64 k) { return maskedVerdict(previous, next, rows, s, k); }, aDiffers, bDiffers,
            [&](qint64 k) { return averagesApart(s, k); });
    };
    const auto judged = searchWith(candidates, h, request, records, rejects, fitAt, bDiffers);
    if (const auto* verdict = std::get_if<OverlapVerdict>(&judged)) {
        return *verdict;
    }
    return OverlapVerdict::aligned(records[std::get<std::size_t>(judged)].shift);
}

OverlapVerdict Stitcher::measureOverlap(const Bitmap& previous, const Bitmap& next, const OverlapRequest& request)
{
    preconditions(request);
    if (previous.width() != next.width() || previous.height() != next.height()) {
        return OverlapVerdict::noAlignment();
    }
    if (previous.pixels() == next.pixels()) {
        return OverlapVerdict::aligned(0);
    }
    const qint64 h = previous.height();
    const qint64 m = request.minimumOverlapRows;
    if (h < m) {
        return OverlapVerdict::noAlignment();
    }
    const auto interrupted = [&]() { return ScrollDeadlineToken::pendingInterrupt(request.cancellation, request.deadline); };
    if (const auto interrupt = interrupted()) {
        return OverlapVerdict::interrupted(*interrupt);
    }
    const double t = request.pixelTolerance;
    const qint64 maximumShift = h - m;
    // The mask and both frames' masked row signatures come from one pass over the two frames.
    auto scan = maskedScan(previous, next, t);
    if (const auto interrupt = interrupted()) {
        return OverlapVerdict::interrupted(*interrupt);
    }

    std::optional<std::vector<qint64>> maskedCandidates;
    if (scan) {
        maskedCandidates = request.range ? rangeList(*request.range, maximumShift)
            : request.anchor             ? candidateShifts(*request.anchor, maximumShift, request.radius)
                                         : fullList(maximumShift);
        auto masked = searchMaskedCandidates(*maskedCandidates, previous, next, request,
                                             {scan->mask, std::move(scan->previous), std::move(scan->next)});
        spareBits().give(std::move(scan->mask.m_bits));
        // Text that only moved leaves its blank leading and whatever lines happen to coincide
        // unchanged in place: the mask then keeps too few pixels of most rows to judge them and
        // no shift fits. Whole rows still tell those shifts apart, over the same candidates.
        if (!masked.isNoAlignment()) {
            return masked;
        }
    }

    PlainEvidence evidence;
    evidence.rowSumsPrevious = rowSums(previous);
    if (const auto interrupt = interrupted()) {
        return OverlapVerdict::interrupted(*interrupt);
    }
    evidence.rowSumsNext = rowSums(next);
    if (const auto interrupt = interrupted()) {
        return OverlapVerdict::interrupted(*interrupt);
    }
    evidence.signatureTolerance = static_cast<qint64>(std::ceil(4 * static_cast<double>(previous.width()) * t));
    evidence.transitionsFromPrevious = transitionsFrom(previous, t);
    if (const auto interrupt = interrupted()) {
        return OverlapVerdict::interrupted(*interrupt);
    }
    evidence.transitionsBeforeNext = transitionsBefore(next, t);
    if (const auto interrupt = interrupted()) {
        return OverlapVerdict::interrupted(*interrupt);
    }
    if (maskedCandidates) {
        return searchCandidates(*maskedCandidates, previous, next, request, evidence);
    }
    if (request.range) {
        return searchCandidates(rangeList(*request.range, maximumShift), previous, next, request, evidence);
    }
    if (request.anchor && *request.anchor <= maximumShift) {
        const auto verdict = searchCandidates(candidateShifts(*request.anchor, maximumShift, request.radius), previous,
                                              next, request, evidence);
        if (verdict.alignedShift() || verdict.interruption()) {
            return verdict;
        }
    }
    return searchCandidates(fullList(maximumShift), previous, next, request, evidence);
}

// --- Composition ---

qint64 Stitcher::changedColumnCount(const Bitmap& a, const Bitmap& b, double pixelTolerance)
{
    precondition(a.width() == b.width() && a.height() == b.height(), "compared frames must have equal sizes");
    const qint64 w = a.width();
    std::vector<std::uint8_t> columns(static_cast<std::size_t>(w), 0);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w));
    const int threshold = stillThreshold(pixelTolerance);
    for (qint64 y = 0; y < a.height(); ++y) {
        if (markChangedPixels(rowOf(a, y), rowOf(b, y), w, threshold, row.data()) == 0) {
            continue;
        }
        for (qint64 x = 0; x < w; ++x) {
            columns[static_cast<std::size_t>(x)] |= row[static_cast<std::size_t>(x)];
        }
    }
    return std::ranges::count(columns, std::uint8_t{0xFF});
}

bool Stitcher::hasRowTransition(const Bitmap& frame, qint64 lower, qint64 upper, double pixelTolerance)
{
    const qint64 bytes = frame.width() * 4;
    if (bytes <= 0) {
        return false;
    }
    for (qint64 i = std::max<qint64>(lower, 0) + 1; i < std::min(upper, frame.height()); ++i) {
        if (meanDifference(rowOf(frame, i - 1), rowOf(frame, i), bytes) > pixelTolerance) {
            return true;
        }
    }
    return false;
}

bool Stitcher::overlapHasTexture(const Bitmap& a, const Bitmap& b, double pixelTolerance, qint64 shift)
{
    return hasRowTransition(a, shift, a.height(), pixelTolerance)
        || hasRowTransition(b, 0, b.height() - shift, pixelTolerance);
}

bool Stitcher::spliceIsConsistent(const Bitmap& a, const Bitmap& b, double pixelTolerance, qint64 shift)
{
    const auto mask = changeMask(a, b, pixelTolerance);
    if (!mask) {
        return false;
    }
    const qint64 minimumColumns = minimumComparablePixels(a.width());
    // Frames that differ in too few columns cannot have moved by the shift over textured content.
    if (changedColumnCount(a, b, pixelTolerance) < minimumColumns && overlapHasTexture(a, b, pixelTolerance, shift)) {
        return false;
    }
    qint64 doublyChanged = 0;
    for (qint64 j = 0; j < a.height() - shift; ++j) {
        if (changedInBoth(*mask, shift + j, j) >= minimumColumns && ++doublyChanged > 7) {
            return false;
        }
    }
    return true;
}

std::optional<qint64> Stitcher::resolveByClaim(qint64 pair, const OverlapVerdict& verdict,
                                               const std::vector<qint64>& candidates,
                                               const std::optional<std::vector<bool>>& trustedClaims,
                                               const ShiftList& claimedShifts, const ShiftList& anchors)
{
    const auto claim = claimFor(claimedShifts, anchors, pair);
    if (!verdict.ambiguity() || !isTrusted(trustedClaims, pair) || !claim || *claim <= 0 || candidates.empty()) {
        return std::nullopt;
    }
    const qint64 tolerance = claimTolerance(*claim);
    const qint64 x = *nearestTo(candidates, *claim);
    if (x < 1 || std::abs(x - *claim) > tolerance) {
        return std::nullopt;
    }
    const bool rivalNearClaim = std::ranges::any_of(candidates, [&](qint64 y) {
        return std::abs(y - x) > 2 && std::abs(y - *claim) <= tolerance;
    });
    return rivalNearClaim ? std::nullopt : std::optional<qint64>(x);
}

std::optional<Bitmap> Stitcher::stitch(const std::vector<Bitmap>& frames, const StitchRequest& request)
{
    // Composing ends the run's searches, however it ends.
    struct ReleaseSpares {
        ~ReleaseSpares() { releaseSpares(); }
    } releaseAtExit;
    precondition(request.minimumOverlapRows >= 1, "minimum overlap must be at least one row");
    if (frames.empty()) {
        return std::nullopt;
    }
    const auto noRows = [](const std::optional<Bitmap>& rows) { return !rows || rows->height() == 0; };
    if (frames.size() == 1 && noRows(request.above) && noRows(request.below)) {
        return frames.front();
    }
    const auto count = static_cast<qint64>(frames.size());
    const double t = request.pixelTolerance;
    const auto frame = [&](qint64 index) -> const Bitmap& { return frames[static_cast<std::size_t>(index)]; };
    const auto isStill = [&](qint64 pair) { return request.stillPairs.contains(pair); };
    const auto clamped = [&](qint64 pair, qint64 x) {
        return std::min(std::max<qint64>(frame(pair).height() - 1, 0), std::max<qint64>(x, 0));
    };
    const auto measure = [&](qint64 pair, std::vector<qint64>& candidates) {
        OverlapRequest overlap;
        overlap.pixelTolerance = t;
        overlap.rowFraction = 0.08;
        overlap.minimumOverlapRows = request.minimumOverlapRows;
        overlap.anchor = entry(request.anchors, pair);
        overlap.deadline = request.deadline;
        overlap.cancellation = request.cancellation;
        overlap.onCandidate = [&candidates](qint64 shift) { candidates.push_back(shift); };
        return measureOverlap(frame(pair), frame(pair + 1), overlap);
    };
    const auto report = [](const auto& callback, auto... arguments) {
        if (callback) {
            callback(arguments...);
        }
    };
    const auto reportAmbiguous = [&](qint64 pair, const OverlapVerdict& verdict) {
        if (const auto ambiguity = verdict.ambiguity()) {
            report(request.onAmbiguous, pair, ambiguity->first, ambiguity->second);
        }
    };

    struct Pending {
        qint64 pair;
        OverlapVerdict verdict;
        std::vector<qint64> candidates;
    };
    std::optional<Pending> pending;
    std::vector<qint64> shifts;
    shifts.reserve(static_cast<std::size_t>(count - 1));
    const qint64 toleratedBudget = (count - 1 + 9) / 10;
    qint64 tolerated = 0;
    bool previousSeamTrusted = false;

    for (qint64 p = 0; p + 1 < count; ++p) {
        std::vector<qint64> candidates;
        OverlapVerdict verdict = OverlapVerdict::noAlignment();
        if (isStill(p)) {
            pending.reset();
        } else if (pending && pending->pair == p) {
            verdict = pending->verdict;
            candidates = std::move(pending->candidates);
            pending.reset();
        } else {
            verdict = measure(p, candidates);
        }

        if (verdict.interruption()) {
            return std::nullopt;
        }
        if (const auto shift = verdict.alignedShift()) {
            shifts.push_back(*shift);
            previousSeamTrusted = true;
            report(request.onMeasured, p, *shift);
            continue;
        }
        if (const auto* ambiguous = std::get_if<OverlapVerdict::Ambiguous>(&verdict.value())) {
            report(request.onAmbiguous, p, ambiguous->anchorShift, ambiguous->conflictingShift);
            const auto claim = claimFor(request.claimedShifts, request.anchors, p);
            const bool trusted = isTrusted(request.trustedClaims, p);
            if (const auto x = resolveByClaim(p, verdict, candidates, request.trustedClaims, request.claimedShifts,
                                              request.anchors)) {
                shifts.push_back(*x);
                previousSeamTrusted = true;
                report(request.onClaimResolved, p, *x);
                continue;
            }
            if (claim && !candidates.empty()) {
                const qint64 limit = frame(p).height() - request.minimumOverlapRows
                    + (*claim >= 1 && trusted ? claimTolerance(*claim) : 0);
                if (*claim <= limit) {
                    const qint64 x = clamped(p, *nearestTo(candidates, *claim));
                    shifts.push_back(x);
                    report(request.onSpliced, p, x);
                    previousSeamTrusted = ambiguous->anchorDominates;
                    continue;
                }
            }
            if (ambiguous->anchorDominates) {
                const qint64 x = clamped(p, ambiguous->anchorShift);
                shifts.push_back(x);
                report(request.onSpliced, p, x);
                previousSeamTrusted = true;
                continue;
            }
        }

        // Estimated splice.
        const auto estimate = isStill(p) ? std::optional<qint64>(0) : entry(request.estimatedShifts, p);
        if (!estimate || frame(p).width() != frame(p + 1).width() || frame(p).height() != frame(p + 1).height()) {
            return std::nullopt;
        }
        const qint64 x = clamped(p, *estimate);
        if (!isStill(p) && !spliceIsConsistent(frame(p), frame(p + 1), t, x)) {
            // Tolerated only between two trustworthy seams: the previous one, and the next measured now.
            if (p < 1 || p >= count - 2 || !previousSeamTrusted) {
                return std::nullopt;
            }
            std::vector<qint64> aheadCandidates;
            const OverlapVerdict ahead = isStill(p + 1) ? OverlapVerdict::noAlignment() : measure(p + 1, aheadCandidates);
            const bool acceptable = ahead.alignedShift() || ahead.dominantAnchor()
                || resolveByClaim(p + 1, ahead, aheadCandidates, request.trustedClaims, request.claimedShifts,
                                  request.anchors);
            if (!acceptable) {
                reportAmbiguous(p + 1, ahead);
                return std::nullopt;
            }
            pending = Pending{p + 1, ahead, std::move(aheadCandidates)};
            if (++tolerated > toleratedBudget) {
                reportAmbiguous(p + 1, ahead);
                return std::nullopt;
            }
        }
        shifts.push_back(x);
        report(request.onSpliced, p, x);
        previousSeamTrusted = false;
    }

    releaseSpares(); // before the composition's own memory is taken
    // Only forward shifts add rows, so the height counts only those.
    const qint64 width = frame(0).width();
    const auto band = [&](const std::optional<Bitmap>& rows) -> const Bitmap* {
        if (noRows(rows)) {
            return nullptr;
        }
        precondition(rows->width() == width, "rows composed around the frames must have their width");
        return &*rows;
    };
    const Bitmap* above = band(request.above);
    const Bitmap* below = band(request.below);
    qint64 height = frame(0).height();
    for (const qint64 shift : shifts) {
        height = checkedAdd(height, std::max<qint64>(shift, 0));
    }
    height = checkedAdd(height, checkedAdd(above ? above->height() : 0, below ? below->height() : 0));
    QByteArray pixels(static_cast<qsizetype>(checkedMultiply(checkedMultiply(width, height), 4)), Qt::Uninitialized);
    char* out = pixels.data();
    // Hundreds of megabytes written once, front to back: most of a long run's composing on a
    // virtual machine went to faulting them in a page at a time.
    KestrunePlatform::mapBeforeWriting(out, static_cast<std::size_t>(pixels.size()), std::size_t(16) << 20);
    const auto put = [&out](const char* from, qint64 bytes) {
        std::memcpy(out, from, static_cast<std::size_t>(bytes));
        out += bytes;
    };
    if (above) {
        put(above->pixels().constData(), above->pixels().size());
    }
    put(frame(0).pixels().constData(), frame(0).pixels().size());
    for (qint64 p = 0; p < static_cast<qint64>(shifts.size()); ++p) {
        const qint64 shift = shifts[static_cast<std::size_t>(p)];
        const Bitmap& next = frame(p + 1);
        if (shift <= 0) {
            continue;
        }
        precondition(next.width() == width && shift <= next.height(), "joined frames must fit the composition");
        const qint64 bytes = shift * width * 4;
        put(next.pixels().constData() + next.pixels().size() - bytes, bytes);
    }
    if (below) {
        put(below->pixels().constData(), below->pixels().size());
    }
    return Bitmap(width, height, std::move(pixels));
}

} // namespace KestruneKit

/*
 * Captures screen frames under a time limit, measures by how many rows the content moved between
 * two of them, and judges whether another shift would fit as well. A pair is measured near an
 * external claim first, then near the commanded step, then over a low range; competing shifts
 * found on the way travel along as rival pairs and are dropped only when a narrower measurement
 * settles on the chosen shift. The uniqueness proof adds a search for vertical repeats in the
 * overlap, because a repeating page aligns at several shifts. The remaining helpers compare frames
 * or ledger records without touching the object. Apart from the user-end flag, which has its own
 * lock, the methods only read members, and long searches poll for cancellation.
 */
#include "kit/scrolling/ScrollingCaptureCoordinator.h"

#include "kit/core/Cancellation.h"
#include "kit/core/Precondition.h"
#include "kit/core/Processors.h"
#include "kit/core/Rounding.h"
#include "kit/scrolling/CaptureWatchdog.h"
#include "kit/scrolling/RowMetrics.h"
#include "kit/scrolling/Stitcher.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace KestruneKit {
namespace {

using Claim = ScrollingCaptureLedger::ExternalClaim;

// The window of an exact claim or a stitch-time claim: 8 rows below 160, a twentieth above.
qint64 exactWindow(qint64 pixels)
{
    // The branches meet at the boundary, since 160 / 20 is 8. A claim of 100 gets 8 rows either
    // way and a claim of 400 gets 20.
    return pixels < 160 ? 8 : pixels / 20;
}

// The window of a position claim: for an inexact claim a quarter of it, at least 8 rows.
qint64 claimWindow(qint64 pixels, bool exact)
{
    // Raising the value to 32 before dividing is what gives the minimum of 8 rows. An inexact
    // claim of 400 may be off by 100 rows, an exact one by 20.
    return exact ? exactWindow(pixels) : std::max<qint64>(pixels, 32) / 4;
}

// Compares the pixel buffers alone; width and height take no part.
bool sameBytes(const Bitmap& a, const Bitmap& b)
{
    return a.pixels() == b.pixels();
}

// c x f rounded half away from zero; the factor is the run's own, checked when the run starts.
qint64 scaledRounded(qint64 commanded, double factor)
{
    const double product = roundHalfAwayFromZero(static_cast<double>(commanded) * factor);
    // Converting a NaN, an infinity or an oversized double to qint64 is undefined, so the check
    // must come before the cast. Staying below 2^62 also lets deliverableShiftBound double the
    // result without overflow.
    precondition(std::isfinite(product) && std::abs(product) < 0x1p62, "scaled shift out of range");
    return static_cast<qint64>(product);
}

// Returns no value for an empty list or one holding only absent entries, so a caller can tell
// "nothing known" from a largest value of zero.
std::optional<qint64> largestPresent(const std::vector<std::optional<qint64>>& values)
{
    std::optional<qint64> largest;
    for (const auto& value : values) {
        if (value && (!largest || *value > *largest)) {
            largest = value;
        }
    }
    return largest;
}

} // namespace

// Each case but one returns its own text. The stitching time-out leaves the switch and shares the
// final return, so the function yields a text even for a value outside the enumeration.
QString localizedDescription(ScrollingCaptureError error)
{
    switch (error) {
    case ScrollingCaptureError::stitchFailed:
        return QStringLiteral("The window's content could not be aligned between scrolls. Try capturing with the "
                              "window still, or capture the visible area instead.");
    case ScrollingCaptureError::captureTimedOut:
        return QStringLiteral("A screen frame took too long to capture, so the scrolling capture was stopped. Try "
                              "again, or capture the visible area instead.");
    case ScrollingCaptureError::invalidScrollScale:
        return QStringLiteral("The scrolling capture could not start because the window's scroll scale is not a "
                              "positive number. Capture the visible area instead.");
    case ScrollingCaptureError::alreadyRun:
        return QStringLiteral("This scrolling capture has already run. Start a new scrolling capture.");
    case ScrollingCaptureError::stitchTimedOut:
        break;
    }
    return QStringLiteral("Assembling the captured pages took too long, so the scrolling capture was stopped. Try a "
                          "shorter capture, or capture the visible area instead.");
}

// The text is encoded once and kept as UTF-8 bytes, which therefore live as long as the failure
// object.
ScrollingCaptureFailure::ScrollingCaptureFailure(ScrollingCaptureError error)
    : m_error(error)
    , m_text(localizedDescription(error).toUtf8())
{
}

ScrollingCaptureCoordinator::ScrollingCaptureCoordinator(std::shared_ptr<FrameSource> source,
                                                         std::shared_ptr<Scroller> scroller, Settings settings)
    : m_source(std::move(source))
    , m_scroller(std::move(scroller))
    , m_settings(std::move(settings))
{
}

// Only raises a flag under the lock, so another thread may call it during a run. It wakes nothing
// and cancels nothing; the request takes effect when userEndRequested is next polled.
void ScrollingCaptureCoordinator::requestUserEnd()
{
    const std::lock_guard guard(m_userEndLock);
    m_userEndRequested = true;
}

bool ScrollingCaptureCoordinator::userEndRequested() const
{
    const std::lock_guard guard(m_userEndLock);
    return m_userEndRequested;
}

// Races a capture thread against a sleeping timer thread and blocks until the watchdog delivers
// one result: a bitmap, the source's own exception, or the time-out failure. Errors travel as
// exception pointers and are rethrown here, on the caller's thread. Cancellation ends the wait
// through the same watchdog, even if the source never reacts to its stop token.
Bitmap ScrollingCaptureCoordinator::captureFrameWithWatchdog(const std::stop_token& cancellation) const
{
    // Shared ownership is needed because the threads and the cancel callback hold the watchdog
    // independently, and a slow thread may offer its result after this call has returned.
    auto watchdog = std::make_shared<CaptureWatchdog>();
    // Where the one-shot continuation leaves the result for this waiting call.
    struct Slot {
        std::mutex lock;
        std::condition_variable ready;
        std::optional<CaptureWatchdog::Result> result;
    };
    auto slot = std::make_shared<Slot>();
    // Runs at once when the caller is already cancelled; the result is then parked until install.
    const std::stop_callback onCancel(cancellation, [watchdog] { watchdog->cancel(); });

    std::stop_source captureStop;
    std::stop_source timeoutStop;
    // Both threads are detached: a hung source must not hold up the caller, so its thread may
    // outlive this call, keeping the source and the watchdog alive until it ends.
    std::thread([watchdog, source = m_source, token = captureStop.get_token()] {
        try {
            watchdog->finish(source->captureFrame(token));
        } catch (...) {
            // An exception leaving a thread's function would terminate the process, so every kind
            // is caught and handed over as a result.
            watchdog->finish(std::current_exception());
        }
    }).detach();
    std::thread([watchdog, timeout = m_settings.captureTimeout, token = timeoutStop.get_token()] {
        cancellableSleep(timeout, token);
        // After a cancelled sleep the race is already decided and this offer is dropped.
        watchdog->finish(std::make_exception_ptr(ScrollingCaptureFailure(ScrollingCaptureError::captureTimedOut)));
    }).detach();
    // Installed after both threads start, so either may finish first; a result that comes early
    // waits in the watchdog. The two stop sources are handed over so that deciding the race can
    // stop the capture and the sleep.
    watchdog->install(
        [slot](CaptureWatchdog::Result result) {
            const std::lock_guard guard(slot->lock);
            slot->result = std::move(result);
            // The slot is owned by this continuation too, so notifying stays valid even if the
            // waiting call returns straight after the lock is released.
            slot->ready.notify_all();
        },
        captureStop, timeoutStop);

    std::unique_lock guard(slot->lock);
    // The predicate covers both a result stored before the wait began, whose notification nobody
    // heard, and a spurious wake-up.
    slot->ready.wait(guard, [&] { return slot->result.has_value(); });
    CaptureWatchdog::Result result = std::move(*slot->result);
    guard.unlock();
    if (auto* error = std::get_if<std::exception_ptr>(&result)) {
        std::rethrow_exception(*error);
    }
    return std::get<Bitmap>(std::move(result));
}

// Takes a function instead of a string so that the text is built only when a diagnostics sink is
// set.
void ScrollingCaptureCoordinator::report(const std::function<QString()>& text) const
{
    if (m_settings.diagnostics) {
        m_settings.diagnostics(ScrollingCaptureDiagnostic{ScrollingCaptureDiagnostic::Message{text()}});
    }
}

// Callers here give either an anchor with a radius or an explicit range, and leave the other form
// empty.
OverlapVerdict ScrollingCaptureCoordinator::measurePair(const Bitmap& previous, const Bitmap& next,
                                                        std::optional<qint64> anchor, std::optional<qint64> radius,
                                                        std::optional<RowRange> range, RivalBox* rivals,
                                                        const std::stop_token& cancellation) const
{
    Stitcher::OverlapRequest request;
    request.anchor = anchor;
    request.radius = radius;
    request.range = range;
    request.cancellation = cancellation;
    if (rivals) {
        // The callback holds the bare pointer, so the box must outlive the measurement. Callers
        // that pass null get a verdict without collecting candidate shifts.
        request.onCandidate = [rivals](qint64 shift) { rivals->accept(shift); };
    }
    // Going up, content moves down the screen: searching the later frame first keeps shifts positive.
    const bool up = m_settings.direction == ScrollDirection::up;
    return Stitcher::measureOverlap(up ? next : previous, up ? previous : next, request);
}

// Re-measures, for each rival pair, the span holding both of its shifts and the chosen one, and
// returns the pairs that still compete. A pair is dropped only by a positive answer close to the
// chosen shift; a verdict without an aligned shift keeps it. Byte-identical frames are not
// measured at all, so every rival stands.
std::vector<RivalPair> ScrollingCaptureCoordinator::recheckRivals(const std::vector<RivalPair>& rivals, qint64 shift,
                                                                  const Bitmap& previous, const Bitmap& next,
                                                                  const std::stop_token& cancellation) const
{
    std::vector<RivalPair> standing;
    for (const auto& rival : rivals) {
        if (!sameBytes(previous, next)) {
            // With rival shifts 40 and 100 and a chosen shift of 42, the range runs from 40 to 101
            // with its end excluded. An answer from 40 to 44 then dismisses the rival.
            const qint64 lower = std::max<qint64>(0, std::min({rival.first, rival.second, shift}));
            const qint64 upper = std::max({rival.first, rival.second, shift}) + 1;
            const auto verdict = measurePair(previous, next, std::nullopt, std::nullopt, RowRange(lower, upper),
                                             nullptr, cancellation);
            if (const auto measured = verdict.alignedShift(); measured && std::abs(*measured - shift) < 3) {
                continue; // dismissed: the span between them aligns at the shift
            }
        }
        standing.push_back(rival);
    }
    return standing;
}

// Tries up to three searches in a fixed order and stops at the first that aligns: around the
// claim, around the commanded step, then from zero upwards. Rivals met in a failed search are kept
// and rechecked against the shift that a later search finds. A result without a shift means that
// nothing aligned; an interruption is flagged separately, so the two must not be confused.
ScrollingCaptureCoordinator::PairMeasurement ScrollingCaptureCoordinator::measurePairWithRecovery(
    const Bitmap& previous, const Bitmap& next, qint64 commandedShift, qint64 commandedTolerance,
    qint64 referenceHeight, bool isFirstPair, std::optional<qint64> claimedPixels, bool claimExact, RivalBox& rivals,
    qint64 pairIndex, const std::stop_token& cancellation) const
{
    using Hypothesis = ScrollingCaptureLedger::DisplacementHypothesis;
    PairMeasurement result;
    std::vector<RivalPair> found;
    // Builds a fresh result instead of reusing the outer one, so an interrupted measurement
    // carries the rivals gathered so far and no shift.
    const auto interrupted = [&](std::vector<RivalPair> gathered) {
        PairMeasurement measurement;
        measurement.interrupted = true;
        measurement.unresolvedRivals = std::move(gathered);
        return measurement;
    };
    // Hands the box the whole list each time it grows, so the rivals of a finished search are
    // there before the next one starts.
    const auto keepRival = [&](const OverlapVerdict& verdict) {
        if (const auto ambiguity = verdict.ambiguity()) {
            found.push_back(*ambiguity);
            rivals.complete(found);
        }
    };

    // A missing, zero or negative claim gives no place to search, so the commanded step is tried
    // directly.
    if (claimedPixels && *claimedPixels >= 1) {
        const qint64 claim = *claimedPixels;
        const qint64 window = claimWindow(claim, claimExact);
        // An exact claim of 400 searches shifts 380 to 420, an inexact one 300 to 500. The lower
        // end is held at zero for claims smaller than their window.
        const auto verdict = measurePair(previous, next, std::nullopt, std::nullopt,
                                         RowRange(std::max<qint64>(0, claim - window), claim + window + 1), &rivals,
                                         cancellation);
        if (verdict.interruption()) {
            return interrupted({});
        }
        // Lying inside the searched range is not enough. An exact claim of 5 searches from 0 to
        // 13, yet a measured 0 is refused because a claim of movement cannot agree with standing
        // still. The comparison with true is needed because the answer may also be absent.
        if (const auto shift = verdict.alignedShift(); shift && claimAgreement(claim, *shift, claimExact) == true) {
            report([&] {
                return QStringLiteral("pair %1 matched the external claim %2 at %3").arg(pairIndex).arg(claim).arg(*shift);
            });
            result.shift = shift;
            result.hypothesis = Hypothesis::externalClaim;
            const qint64 s = *shift;
            const double shortfall = static_cast<double>(commandedShift - s);
            // The second test looks only at moving too little. With 320 commanded rows the limit
            // is the larger of 10 and 3, so a shift of 310 sets the flag even where the tolerance
            // would accept it, while 330 is judged by the tolerance alone.
            result.silentOnTheEnd = std::abs(s - commandedShift) > commandedTolerance
                || shortfall >= std::max(static_cast<double>(commandedShift) * 0.03125, 3.0);
            return result;
        }
        keepRival(verdict);
        report([&] {
            return QStringLiteral("pair %1 did not match the external claim %2; trying the commanded step")
                .arg(pairIndex)
                .arg(claim);
        });
    }

    const auto commanded = measurePair(previous, next, commandedShift, commandedTolerance, std::nullopt, &rivals,
                                       cancellation);
    if (const auto shift = commanded.alignedShift()) {
        result.shift = shift;
        result.hypothesis = Hypothesis::commanded;
        // These rivals come from the failed claim search, so they have never been weighed against
        // this shift.
        result.unresolvedRivals = recheckRivals(found, *shift, previous, next, cancellation);
        return result;
    }
    if (commanded.interruption()) {
        return interrupted(found);
    }
    keepRival(commanded);

    // The lower range from zero: for the first pair also up to a quarter of the frame beyond the
    // tolerance, since the scroll scale is not known yet.
    if (sameBytes(previous, next)) {
        result.unresolvedRivals = found;
        return result;
    }
    // With 100 rows commanded, a tolerance of 20 and a reference height of 800, a later pair
    // searches 0 to 120 and the first pair 0 to 220.
    qint64 upper = commandedShift + commandedTolerance + 1;
    if (isFirstPair) {
        upper = std::max(upper, commandedTolerance + referenceHeight / 4 + 1);
    }
    const auto fallback = measurePair(previous, next, std::nullopt, std::nullopt,
                                      RowRange(0, std::max<qint64>(upper, 0)), &rivals, cancellation);
    if (fallback.interruption()) {
        return interrupted(found);
    }
    keepRival(fallback);
    const auto shift = fallback.alignedShift();
    report([&] {
        return QStringLiteral("pair %1 %2lower-range fallback measured %3")
            .arg(pairIndex)
            .arg(isFirstPair ? QStringLiteral("first-pair ") : QString())
            .arg(shift ? QString::number(*shift) : QStringLiteral("nil"));
    });
    if (!shift) {
        result.unresolvedRivals = found;
        return result;
    }
    result.shift = shift;
    result.hypothesis = Hypothesis::commanded;
    result.unresolvedRivals = recheckRivals(found, *shift, previous, next, cancellation);
    // Exactly one of the two flags is set. With 40 rows commanded, a first pair at 160 counts as
    // recovery and one at 161 as an ordinary fallback, as does any fallback on a later pair.
    if (isFirstPair && *shift <= 4 * commandedShift) {
        result.firstPairRecovery = true;
    } else {
        result.viaFallback = true;
    }
    return result;
}

// A time-out dismisses nothing: the full input list comes back, including rivals that the
// unfinished recheck might have dropped. Without rivals no race is started.
std::vector<RivalPair> ScrollingCaptureCoordinator::reconcileRivals(const std::vector<RivalPair>& rivals, qint64 shift,
                                                                    const Bitmap& previous, const Bitmap& current,
                                                                    const std::stop_token& cancellation) const
{
    if (rivals.empty()) {
        return {};
    }
    // The same narrow re-measurement as after a pair measurement, bounded by the capture time-out.
    auto standing = raceWithTimeout<std::vector<RivalPair>>(
        [&](std::stop_token token) { return recheckRivals(rivals, shift, previous, current, token); },
        m_settings.captureTimeout, cancellation);
    if (!standing) {
        report([] { return QStringLiteral("rival reconciliation timed out; the rivals stand"); });
        return rivals;
    }
    return *standing;
}

// Proves several pairs in parallel and returns the findings keyed by pair index. Results go into
// the box as they are reached, so the race's own outcome is ignored. A pair whose index has no two
// frames gets no entry, nor does one never reached, so callers must treat a missing key as no
// answer.
std::map<qint64, ClaimUniquenessFinding> ScrollingCaptureCoordinator::claimUniquenessFindings(
    const std::vector<std::pair<qint64, qint64>>& pairs, const std::vector<Bitmap>& frames,
    const std::function<std::set<qint64>(qint64)>& fixedRows, std::optional<qint64> rivalBound,
    const std::stop_token& cancellation) const
{
    if (pairs.empty()) {
        return {};
    }
    UniquenessBox box;
    // Leaves two processors free but uses at least one worker and at most six: 4 processors give 2
    // workers, 16 give 6.
    const auto workers = static_cast<std::size_t>(std::clamp(activeProcessorCount() - 2, 1, 6));
    const auto frameCount = static_cast<qint64>(frames.size());
    raceWithTimeout<bool>(
        [&](std::stop_token token) {
            std::vector<std::jthread> pool;
            for (std::size_t w = 0; w < workers; ++w) {
                pool.emplace_back([&, w] {
                    // Each worker strides through the list from its own start, so no position is
                    // shared and the list needs no lock. With three workers, worker 1 takes
                    // positions 1, 4, 7 and so on.
                    for (std::size_t position = w; position < pairs.size(); position += workers) {
                        if (token.stop_requested()) {
                            return;
                        }
                        const auto [index, shift] = pairs[position];
                        if (index < 0 || index + 1 >= frameCount) {
                            continue;
                        }
                        // Called from several workers at once, so the function passed in must
                        // tolerate concurrent calls.
                        const std::set<qint64> fixed = fixedRows ? fixedRows(index) : std::set<qint64>{};
                        box.store(index, proveClaimUniqueness(shift, frames[static_cast<std::size_t>(index)],
                                                              frames[static_cast<std::size_t>(index + 1)], fixed,
                                                              rivalBound, token));
                    }
                });
            }
            return true; // the pool joins here
        },
        m_settings.captureTimeout, cancellation);
    return box.findings();
}

// Works in two stages. A broad scan must align within 2 rows of the claim, otherwise the competing
// shifts are returned as rivals. Shifts too large for that scan are then tested indirectly: if the
// overlap repeats after d rows, a shift of claim plus d could fit too. Only a completed search
// that finds no repeat answers unique; an interruption or a repeat gives unproven.
ClaimUniquenessFinding ScrollingCaptureCoordinator::proveClaimUniqueness(qint64 claimedShift, const Bitmap& earlier,
                                                                         const Bitmap& later,
                                                                         const std::set<qint64>& fixedRows,
                                                                         std::optional<qint64> rivalBound,
                                                                         const std::stop_token& cancellation) const
{
    if (cancellation.stop_requested() || sameBytes(earlier, later)) {
        return ClaimUniquenessFinding::unproven();
    }
    RivalBox box;
    // Used where the scan settles nothing: candidates collected in the box may still show a
    // conflict, and without one the answer is unproven.
    const auto standing = [&box] {
        const auto rivals = box.standingRivals();
        return rivals.empty() ? ClaimUniquenessFinding::unproven()
                              : ClaimUniquenessFinding::rivals(rivals.front().first, rivals.front().second);
    };
    const qint64 h = earlier.height();
    if (earlier.width() != later.width() || h != later.height() || h < 24) {
        return standing();
    }
    Stitcher::OverlapRequest request;
    // The last shift searched is h - 24, which leaves 24 overlapping rows. A height below 24 would
    // leave no shift to search, so it was turned away above.
    request.range = RowRange(0, h - 24 + 1);
    request.deadline = m_settings.stitchDeadline.get();
    request.onCandidate = [&box](qint64 shift) { box.accept(shift); };
    request.cancellation = cancellation;
    const auto verdict = Stitcher::measureOverlap(earlier, later, request);
    if (const auto* ambiguous = std::get_if<OverlapVerdict::Ambiguous>(&verdict.value())) {
        return ClaimUniquenessFinding::rivals(ambiguous->anchorShift, ambiguous->conflictingShift);
    }
    const auto shift = verdict.alignedShift();
    if (!shift) {
        return standing();
    }
    if (std::abs(*shift - claimedShift) > 2) {
        return ClaimUniquenessFinding::rivals(*shift, claimedShift);
    }
    const qint64 c = claimedShift;
    if (c < 0 || c >= h) {
        return ClaimUniquenessFinding::unproven(); // no overlap to test
    }

    // Shifts beyond the broad scan's reach, up to the largest the run could have delivered.
    const qint64 overlap = h - c;
    // These are distances beyond the claim, not shifts. With h 800 and a claim of 300 the scan
    // reached 776, so testing starts at 477, meaning shift 777, and ends at 498, where two rows
    // still face each other.
    const qint64 smallest = std::max<qint64>(8, h - 23 - c);
    const qint64 largest = rivalBound ? std::min(std::max<qint64>(0, *rivalBound - c), overlap - 2) : overlap - 2;
    // Nothing is left beyond the scan. In the same example a rival bound of 700 allows a distance
    // of only 400, below 477, so the claim is unique without a repeat test.
    if (largest < smallest) {
        return ClaimUniquenessFinding::unique();
    }
    // Turns frame rows into overlap rows. One set serves both crops because row k of the earlier
    // crop and row k of the later one show the same place in the overlap.
    std::set<qint64> skipping;
    for (const qint64 y : fixedRows) {
        if (y >= c && y < h) {
            skipping.insert(y - c);
        }
    }
    const auto mask = Stitcher::changeMask(earlier, later, 2.0);
    // Points into the local optional, which therefore has to live through both repeat tests. A
    // null pointer selects comparison of whole rows.
    const Stitcher::ChangeMask* maskPointer = mask ? &*mask : nullptr;
    auto answer = overlapRepeatPeriod(earlier.rows(c, h), skipping, h, largest, smallest, maskPointer, c,
                                      CropSide::earlier, cancellation);
    // The later frame's side is examined only if the earlier side shows no repeat. A repeat or an
    // interruption already rules out uniqueness, so a second test could not change the answer.
    if (answer.kind == RepeatTestResult::Kind::none) {
        answer = overlapRepeatPeriod(later.rows(0, overlap), skipping, h, largest, smallest, maskPointer, c,
                                     CropSide::later, cancellation);
    }
    return answer.kind == RepeatTestResult::Kind::none ? ClaimUniquenessFinding::unique()
                                                       : ClaimUniquenessFinding::unproven();
}

// Looks for a distance d at which the crop's rows match the rows d further down. Each row pair
// gets a verdict of match, mismatch or none, and then every allowed trim of top and bottom rows is
// tried, so that differing edges do not hide a repeat in the middle. Distances are tried upwards
// and the first to pass is returned.
ScrollingCaptureCoordinator::RepeatTestResult ScrollingCaptureCoordinator::overlapRepeatPeriod(
    const Bitmap& crop, const std::set<qint64>& skipping, qint64 referenceHeight, qint64 largestPeriod,
    qint64 smallestPeriod, const Stitcher::ChangeMask* mask, qint64 cropOffset, CropSide side,
    const std::stop_token& cancellation) const
{
    const qint64 w = crop.width();
    const qint64 h = crop.height();
    const qint64 rowBytes = 4 * w;
    if (h < 17 || rowBytes <= 0) {
        return RepeatTestResult::none();
    }
    const qint64 first = std::max<qint64>(8, smallestPeriod);
    // Stopping at h - 2 leaves at least two row pairs at the largest distance.
    const qint64 last = std::min(h - 2, largestPeriod);
    if (last < first) {
        return RepeatTestResult::none();
    }
    const auto interrupted = [&] {
        return ScrollDeadlineToken::pendingInterrupt(cancellation, m_settings.stitchDeadline.get()).has_value();
    };
    const auto usable = [&](qint64 y) { return !skipping.contains(y); };
    const auto row = [&](qint64 y) { return crop.row(y).data(); };

    std::vector<qint64> sums(static_cast<std::size_t>(h), 0);
    // Byte sums serve only the comparison without a mask. Skipped rows keep a zero that is never
    // read, because pairs touching them are passed over.
    if (!mask) {
        qint64 counted = 0;
        for (qint64 y = 0; y < h; ++y) {
            if (usable(y)) {
                sums[static_cast<std::size_t>(y)] = RowMetrics::sumOfBytes(row(y), rowBytes);
                if (++counted % 256 == 0 && interrupted()) {
                    return RepeatTestResult::interrupted();
                }
            }
        }
    }
    const qint64 a = referenceHeight;
    // With a reference height of 800, up to 120 rows may be trimmed at the top and 40 at the
    // bottom. The limits follow the reference height, not the height of the crop.
    const qint64 topRows = a * 15 / 100;
    const qint64 bottomRows = a / 20;
    // For a reference height of 800 and 500 compared pairs the budget is the larger of 40 and 79.
    // Both uses double it, so 158 mismatches are tolerated.
    const auto budget = [a](qint64 count) { return std::max(count * 8 / 100, (a + 9) / 10 - 1); };
    const qint64 minimumColumns = Stitcher::minimumComparablePixels(w);
    const bool earlierSide = side == CropSide::earlier;

    enum class Verdict : std::int8_t { none, match, mismatch };
    std::vector<Verdict> verdicts;
    for (qint64 d = first; d <= last; ++d) {
        if (interrupted()) {
            return RepeatTestResult::interrupted();
        }
        const qint64 r = h - d;
        // Reset for every distance, so a pair skipped below keeps the verdict none and counts
        // neither for nor against the repeat.
        verdicts.assign(static_cast<std::size_t>(r), Verdict::none);
        bool anyVerdict = false;
        bool allExact = true;
        qint64 comparedPairs = 0;
        for (qint64 k = 0; k < r; ++k) {
            if (!usable(k) || !usable(k + d)) {
                continue;
            }
            if (++comparedPairs % 256 == 0 && interrupted()) {
                return RepeatTestResult::interrupted();
            }
            Verdict verdict = Verdict::mismatch;
            if (!mask) {
                const qint64 sad = RowMetrics::sumOfAbsoluteDifferences(row(k), row(k + d), rowBytes);
                allExact = allExact && sad == 0;
                const bool signatureClose = std::abs(sums[static_cast<std::size_t>(k)] - sums[static_cast<std::size_t>(k + d)])
                    <= static_cast<qint64>(std::ceil(4.0 * static_cast<double>(rowBytes)));
                if (signatureClose && static_cast<double>(sad) / static_cast<double>(rowBytes) <= 4.0) {
                    verdict = Verdict::match;
                }
            } else {
                // Mask rows p, q, r: the pixel positions of both rows and of the shifted copy.
                const std::uint8_t* p = earlierSide ? mask->changedRow(cropOffset + k) : mask->changedRow(k + d);
                const std::uint8_t* q = earlierSide ? mask->changedRow(k) : mask->changedRow(k + d);
                const std::uint8_t* rr = earlierSide ? mask->changedRow(cropOffset + k + d) : mask->changedRow(k);
                qint64 both = 0;
                qint64 second = 0;
                qint64 all = 0;
                qint64 sum = 0;
                const std::uint8_t* rowK = row(k);
                const std::uint8_t* rowD = row(k + d);
                for (qint64 x = 0; x < w; ++x) {
                    const bool pc = p[x] != 0;
                    const bool qc = q[x] != 0;
                    const bool rc = rr[x] != 0;
                    both += pc && qc ? 1 : 0;
                    second += (earlierSide ? (qc && rc) : (rc && pc)) ? 1 : 0;
                    if (pc && qc && rc) {
                        ++all;
                        for (int channel = 0; channel < 4; ++channel) {
                            sum += std::abs(int(rowK[x * 4 + channel]) - int(rowD[x * 4 + channel]));
                        }
                    }
                }
                // Too few columns shared by all three mask rows leave the pair undecided instead
                // of counting it as a mismatch.
                if (all < minimumColumns) {
                    continue; // no verdict
                }
                const double mean = static_cast<double>(sum) / static_cast<double>(4 * all);
                // The limit grows as the shared columns become fewer. With both and second at 100
                // each and 80 shared columns, a mean up to 2 x 200 / 80 = 5 still matches.
                verdict = mean > 2.0 * static_cast<double>(both + second) / static_cast<double>(all) ? Verdict::mismatch
                                                                                                   : Verdict::match;
            }
            verdicts[static_cast<std::size_t>(k)] = verdict;
            anyVerdict = true;
        }
        // A distance without a single verdict shows nothing either way, so the next one is tried.
        if (!anyVerdict) {
            continue;
        }
        const auto at = [&](qint64 k) { return verdicts[static_cast<std::size_t>(k)]; };
        // Counts mismatches in the middle rows that even the largest trim keeps. The budget never
        // grows when fewer rows are compared, so once these rows exceed it no trim can pass and
        // the costly loops below can be skipped.
        qint64 bandless = 0;
        for (qint64 k = std::min(r, topRows); k < r - std::min(r, bottomRows); ++k) {
            bandless += at(k) == Verdict::mismatch ? 1 : 0;
        }
        if (bandless > 2 * budget(r)) {
            continue;
        }
        // A repeat in which every compared pair is equal byte for byte needs no proof of texture.
        // This shortcut is limited to whole-row comparison.
        if (!mask && allExact && std::ranges::none_of(verdicts, [](Verdict v) { return v == Verdict::mismatch; })) {
            return RepeatTestResult::repeating(d);
        }
        // Tries each top trim t with each bottom trim u, starting untrimmed. The interrupt is
        // polled once per top trim, since each one can take many row comparisons.
        for (qint64 t = 0; t <= std::min(r, topRows); ++t) {
            if (interrupted()) {
                return RepeatTestResult::interrupted();
            }
            for (qint64 u = 0; u <= std::min(r - t, bottomRows); ++u) {
                qint64 compared = 0;
                qint64 mismatched = 0;
                qint64 informative = 0;
                std::optional<qint64> previous;
                for (qint64 k = t; k < r - u; ++k) {
                    if (at(k) == Verdict::none) {
                        continue;
                    }
                    ++compared;
                    if (at(k) == Verdict::mismatch) {
                        ++mismatched;
                        continue;
                    }
                    // Compares neighbouring matched rows inside the same crop to see whether the
                    // content changes downwards. Flat content matches at any distance, so without
                    // such a change a match says nothing about a period.
                    if (previous) {
                        const qint64 j = *previous;
                        std::optional<double> mean;
                        if (!mask) {
                            mean = static_cast<double>(RowMetrics::sumOfAbsoluteDifferences(row(j), row(k), rowBytes))
                                / static_cast<double>(rowBytes);
                        } else {
                            const auto d2 = Stitcher::maskedRowDifference(row(j), row(k), *mask,
                                                                          earlierSide ? cropOffset + j : j,
                                                                          earlierSide ? cropOffset + k : k, w);
                            if (d2.columns >= minimumColumns) {
                                mean = static_cast<double>(d2.sum) / static_cast<double>(4 * d2.columns);
                            }
                        }
                        // The limit scales with the gap left by skipped or mismatched rows: rows 3
                        // apart must differ by a mean of more than 6, so a slow gradient does not
                        // count as texture.
                        informative += mean && *mean > 2.0 * static_cast<double>(k - j) ? 1 : 0;
                    }
                    previous = k;
                }
                // The budget uses the pairs left after trimming, and one informative step is
                // enough. Without it even a trim free of mismatches is refused.
                if (compared > 0 && informative > 0 && mismatched <= 2 * budget(compared)) {
                    return RepeatTestResult::repeating(d);
                }
            }
        }
    }
    return RepeatTestResult::none();
}

// Finds screen rows that stay the same while the content moves, by intersecting the unchanged rows
// of up to four pairs, from the given pair back to earlier captures. The set can only shrink with
// each pair used. An index out of range or no usable pair gives an empty set, and cancellation
// returns what the pairs used so far support.
std::set<qint64> ScrollingCaptureCoordinator::provenFixedRows(qint64 pairIndex, bool reversed,
                                                              const std::vector<Bitmap>& frames,
                                                              const std::vector<std::optional<qint64>>& shifts,
                                                              const std::stop_token& cancellation)
{
    const auto shiftCount = static_cast<qint64>(shifts.size());
    const auto frameCount = static_cast<qint64>(frames.size());
    if (pairIndex < 0 || pairIndex >= shiftCount) {
        return {};
    }
    // Reversed runs hold their lists in document order: walk them back to front so the walk
    // still goes to earlier captures.
    const auto frameAt = [&](qint64 k) -> const Bitmap& {
        return frames[static_cast<std::size_t>(reversed ? frameCount - 1 - k : k)];
    };
    const auto shiftAt = [&](qint64 k) { return shifts[static_cast<std::size_t>(reversed ? shiftCount - 1 - k : k)]; };
    // Turns a list index into a capture position. With 5 shifts reversed, pair 1 starts at
    // position 3; shiftAt then mirrors 3 back to entry 1, and with 6 frames the two frames are
    // entries 2 and 1.
    const qint64 start = reversed ? shiftCount - 1 - pairIndex : pairIndex;

    std::optional<std::set<qint64>> fixed;
    int used = 0;
    for (qint64 j = start; j >= 0 && used < 4 && !cancellation.stop_requested(); --j) {
        if (j + 1 >= frameCount || !shiftAt(j)) {
            continue;
        }
        const Bitmap& a = frameAt(j);
        const Bitmap& b = frameAt(j + 1);
        // A pair must have moved at least an eighth of the height, 100 rows of 800, because
        // unchanged rows say little when the content hardly moved. Below 8 rows the division would
        // give 0 and let unmoved pairs in, hence the 1.
        const qint64 least = a.height() < 8 ? 1 : a.height() / 8;
        if (*shiftAt(j) < least || a.width() != b.width() || a.height() != b.height() || a.height() < 1) {
            continue;
        }
        // Counts only pairs that pass the checks, so skipped pairs do not use up the limit of
        // four.
        ++used;
        std::set<qint64> rows;
        // Rows of no width cannot be compared, so they prove nothing fixed.
        for (qint64 y = 0; y < a.height() && a.width() > 0; ++y) {
            // The first usable pair accepts any row with a mean difference up to 2; later pairs
            // keep a row only if it is already in the set.
            if (RowMetrics::meanAbsoluteDifference(a.row(y), b.row(y)) <= 2.0 && (!fixed || fixed->contains(y))) {
                rows.insert(y);
            }
        }
        fixed = std::move(rows);
        // An empty intersection cannot grow again, so further pairs are not read.
        if (fixed->empty()) {
            break;
        }
    }
    return fixed.value_or(std::set<qint64>{});
}

// Full equality is tested first to spare the pixel walk. Changes confined to the side strips still
// count as standing still, but a change in the central part of the top or bottom band does not.
bool ScrollingCaptureCoordinator::standsStill(const Bitmap& earlier, const Bitmap& later)
{
    if (later == earlier) {
        return true;
    }
    const PairStillness stillness = classifyStillness(earlier, later);
    return stillness == PairStillness::identical || stillness == PairStillness::sideChromeConfined;
}

// Sorts a pair by where its pixels differ: the middle, the side strips, or the top and bottom
// bands. One changed pixel in the middle settles it as moving at once, while the other places are
// only noted until the walk ends. Frames of unequal size count as moving and frames without rows
// as identical.
ScrollingCaptureCoordinator::PairStillness ScrollingCaptureCoordinator::classifyStillness(const Bitmap& earlier,
                                                                                         const Bitmap& later)
{
    if (earlier.width() != later.width() || earlier.height() != later.height()) {
        return PairStillness::moving;
    }
    const qint64 w = earlier.width();
    const qint64 h = earlier.height();
    if (h <= 0) {
        return PairStillness::identical;
    }
    // For a frame of 1000 by 800 the bands are the top 120 and bottom 40 rows, and the side strips
    // are 50 columns each. In small frames these divisions can give zero, and that band or strip
    // then vanishes.
    const qint64 top = h * 15 / 100;
    const qint64 bottom = h / 20;
    const qint64 side = w / 20;
    bool interiorSide = false;
    bool bandCentral = false;
    bool bandSide = false;
    for (qint64 y = 0; y < h; ++y) {
        const std::uint8_t* a = earlier.row(y).data();
        const std::uint8_t* b = later.row(y).data();
        const bool band = y < top || y >= h - bottom;
        for (qint64 x = 0; x < w; ++x) {
            int difference = 0;
            for (int c = 0; c < 4; ++c) {
                difference += std::abs(int(a[x * 4 + c]) - int(b[x * 4 + c]));
            }
            // The four channel differences are added up, so a pixel may differ by 2 in each
            // channel and still count as unchanged.
            if (difference <= 8) {
                continue;
            }
            const bool central = x >= side && x < w - side;
            if (!band && central) {
                return PairStillness::moving;
            }
            (band ? (central ? bandCentral : bandSide) : interiorSide) = true;
        }
    }
    // The order sets precedence: a change at the side of the middle rows outweighs one in the
    // centre of a band, which in turn outweighs one at a band's side.
    if (interiorSide) {
        return PairStillness::sideChromeConfined;
    }
    if (bandCentral) {
        return PairStillness::chromeConfined;
    }
    return bandSide ? PairStillness::sideChromeConfined : PairStillness::identical;
}

// Uses the same fractions as classifyStillness. For 800 rows it gives rows 0 to 120 going up and
// 760 to 800 going down, ends excluded. Heights too small for a whole row, such as 19 going down,
// give no band.
std::optional<RowRange> ScrollingCaptureCoordinator::freshChromeBand(ScrollDirection direction, qint64 height)
{
    const qint64 rows = direction == ScrollDirection::up ? height * 15 / 100 : height / 20;
    if (rows <= 0) {
        return std::nullopt;
    }
    return direction == ScrollDirection::up ? RowRange(0, rows) : RowRange(height - rows, height);
}

// Has three outcomes: no value if either number is missing, otherwise agreement or disagreement.
// Callers must not read a missing value as false.
std::optional<bool> ScrollingCaptureCoordinator::claimAgreement(std::optional<qint64> expected,
                                                                std::optional<qint64> measured, bool exact)
{
    if (!expected || !measured) {
        return std::nullopt;
    }
    const qint64 e = *expected;
    const qint64 m = *measured;
    // Zero agrees only with zero, whatever the window, and a negative claim agrees with nothing.
    if (e < 0 || (e == 0) != (m == 0)) {
        return false;
    }
    // An exact claim of 200 accepts 190 to 210, an inexact one 150 to 250.
    const qint64 window = e == 0 ? 0 : claimWindow(e, exact);
    return std::abs(m - e) <= window;
}

std::optional<bool> ScrollingCaptureCoordinator::claimAgreement(const Claim& claim, std::optional<qint64> measured)
{
    if (!claim.claimedPixels()) {
        return std::nullopt;
    }
    return claimAgreement(claim.claimedPixels(), measured, claim.isExact());
}

// Tells whether an exact, positive claim alone picks out the shift among its rivals. The shift
// must lie in the claim's window, and no clearly different rival may lie there too. An empty rival
// list passes once the claim fits.
bool ScrollingCaptureCoordinator::claimProvesUniqueness(const Claim& claim, qint64 shift,
                                                        const std::vector<RivalPair>& rivals)
{
    const auto pixels = claim.claimedPixels();
    if (!pixels || !claim.isExact() || *pixels <= 0 || shift == 0) {
        return false;
    }
    const qint64 window = exactWindow(*pixels);
    if (std::abs(shift - *pixels) > window) {
        return false;
    }
    for (const auto& [anchor, conflicting] : rivals) {
        for (const qint64 rival : {anchor, conflicting}) {
            // Rivals less than 3 rows from the shift count as the same answer. With a claim of
            // 400, a window of 20 and a shift of 398, a rival at 410 defeats the proof, while one
            // at 440 is ruled out by the claim.
            if (std::abs(rival - shift) >= 3 && std::abs(rival - *pixels) <= window) {
                return false;
            }
        }
    }
    return true;
}

bool ScrollingCaptureCoordinator::claimProvesUniqueness(qint64 pairIndex, qint64 offset, qint64 shift,
                                                        const RivalPair& rival,
                                                        const std::vector<ScrollingCaptureLedger::PairRecord>& pairs)
{
    // The offset turns a local pair index into a position in the records. A position outside them
    // proves nothing and gives false.
    const qint64 index = pairIndex + offset;
    if (index < 0 || index >= static_cast<qint64>(pairs.size())) {
        return false;
    }
    return claimProvesUniqueness(pairs[static_cast<std::size_t>(index)].externalClaim, shift, {rival});
}

// Gives twice the largest movement known from the commanded step, the scaled step, the shifts and
// the claims. For 100 commanded, a factor of 1.5, a largest shift of 180 and a claim of 200, the
// bound is 400.
qint64 ScrollingCaptureCoordinator::deliverableShiftBound(qint64 commanded,
                                                          const std::vector<std::optional<qint64>>& shifts,
                                                          const std::vector<std::optional<qint64>>& claims,
                                                          double factor)
{
    const qint64 scaled = scaledRounded(commanded, factor);
    const qint64 largestShift = largestPresent(shifts).value_or(0);
    const auto largestClaim = largestPresent(claims);
    qint64 bound = std::max({scaled, commanded, largestShift});
    if (largestClaim) {
        bound = std::max(bound, *largestClaim);
    } else if (bound <= 0) {
        return 0;
    }
    // Doubling 2^62 would overflow qint64, so from there on the largest value is returned instead.
    if (bound > (qint64{1} << 62) - 1) {
        return std::numeric_limits<qint64>::max();
    }
    return 2 * bound;
}

qint64 ScrollingCaptureCoordinator::deliverableShiftBound(const std::vector<ScrollingCaptureLedger::PairRecord>& pairs,
                                                          qint64 commanded, double factor)
{
    std::vector<std::optional<qint64>> shifts;
    std::vector<std::optional<qint64>> claims;
    for (const auto& pair : pairs) {
        shifts.push_back(pair.measuredShift);
    }
    for (const auto& pair : pairs) {
        shifts.push_back(pair.prediction);
        // A claim counts only where no shift was measured and it was not found to disagree. An
        // agreement that was never judged does not exclude it. Absent entries are harmless, since
        // the maximum skips them.
        const bool claimStands = !pair.measuredShift && pair.agreesWithClaim.value_or(true);
        claims.push_back(claimStands ? pair.externalClaim.claimedPixels() : std::nullopt);
    }
    // The factor is applied here, and 1.0 is passed on so that it is not applied twice. With a
    // factor of 0.8 the unscaled step is the larger and is the one used.
    return deliverableShiftBound(std::max(scaledRounded(commanded, factor), commanded), shifts, claims, 1.0);
}

// Lists still pairs that neither rivals, a time-out nor a nonzero claim speaks against. It accepts
// changes confined to the centre of the bands but not side changes, unlike standsStill. The
// returned positions count from the caller's own base, without the offset.
std::vector<qint64> ScrollingCaptureCoordinator::evidenceFreeStillPairs(
    qint64 from, qint64 to, qint64 offset, const std::vector<PairStillness>& stillness,
    const std::vector<ScrollingCaptureLedger::PairRecord>& pairs, const std::vector<std::vector<RivalPair>>& rivals)
{
    std::vector<qint64> positions;
    for (qint64 i = from; i < to; ++i) {
        const qint64 k = offset + i;
        // The stillness list must cover the whole range, whereas the rival and pair lists may be
        // shorter; an entry missing there counts as no evidence.
        precondition(k >= 0 && k < static_cast<qint64>(stillness.size()), "still pair outside the stillness list");
        const auto index = static_cast<std::size_t>(k);
        const PairStillness verdict = stillness[index];
        if (verdict != PairStillness::identical && verdict != PairStillness::chromeConfined) {
            continue;
        }
        if (index < rivals.size() && !rivals[index].empty()) {
            continue;
        }
        if (index < pairs.size()
            && (pairs[index].timedOut || pairs[index].externalClaim.claimedPixels().value_or(0) != 0)) {
            continue;
        }
        positions.push_back(i);
    }
    return positions;
}

// The range is cut to the existing records, so ends beyond the list are allowed, but a reversed
// range breaks the precondition. A missing or zero claim is no movement; a negative one is.
bool ScrollingCaptureCoordinator::anyClaimedMovement(qint64 from, qint64 to,
                                                     const std::vector<ScrollingCaptureLedger::PairRecord>& pairs)
{
    precondition(from <= to, "claimed movement range is reversed");
    for (qint64 k = std::max<qint64>(from, 0); k < std::min(to, static_cast<qint64>(pairs.size())); ++k) {
        if (pairs[static_cast<std::size_t>(k)].externalClaim.claimedPixels().value_or(0) != 0) {
            return true;
        }
    }
    return false;
}

// With 5 entries reversed, position 1 becomes 3 and 3 becomes 1, so the same call converts in both
// directions.
qint64 ScrollingCaptureCoordinator::captureOrderIndex(qint64 position, qint64 count, bool reversed)
{
    return reversed ? count - 1 - position : position;
}

// Finds the smallest distance p at which all rows taking part match the rows p below them. Unlike
// overlapRepeatPeriod it allows no mismatches and no trims. The minimum period must be positive,
// because at distance 0 each row would match itself.
ScrollingCaptureCoordinator::RepeatTestResult ScrollingCaptureCoordinator::repeatPeriod(
    const Bitmap& frame, const std::set<qint64>& skipping, qint64 minimumPeriod, qint64 minimumTextureSteps,
    double tolerance, std::optional<qint64> maximumPeriod, const ScrollDeadlineToken* deadline,
    const std::stop_token& cancellation)
{
    const qint64 h = frame.height();
    const qint64 rowBytes = checkedMultiply(frame.width(), 4);
    // Also checks that the buffer holds every row, which the pointer arithmetic below relies on.
    // Requiring more than two minimum periods leaves at least that many row pairs at the largest
    // distance.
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
        // With fewer than two rows to compare, the frame is reported as repeating at 1, not as
        // free of repeats.
        return RepeatTestResult::repeating(1);
    }

    bool anyTransition = false;
    for (qint64 r = 1; r < h && !anyTransition; ++r) {
        anyTransition = mean(r - 1, r) > tolerance;
    }
    // Comparing the first and last rows catches a slow gradient: at a tolerance of 2, a hundred
    // steps of 1 each look flat, yet the ends differ by 100.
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

    // If the given maximum lies below the minimum period, the loop does not run and the answer is
    // none.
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
                // The byte sums of two rows cannot differ by more than their summed absolute
                // differences. A gap over this limit thus proves the rows too different, and the
                // cheap test never discards a distance that the full comparison would accept.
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
            // Counts steps between compared rows that exceed the tolerance for their gap: rows 10
            // and 13 at a tolerance of 2 must differ by more than 6. Once enough steps are found,
            // the extra row comparison is skipped.
            if (previous && textureSteps < minimumTextureSteps
                && mean(j, *previous) > static_cast<double>(j - *previous) * tolerance) {
                ++textureSteps;
            }
            previous = j;
        }
        // Approximate matches need enough texture, since smooth content would fit many distances.
        // Matches exact to the byte are accepted without it.
        if (!rejected && (textureSteps >= minimumTextureSteps || allExact)) {
            return RepeatTestResult::repeating(p);
        }
    }
    return RepeatTestResult::none();
}

} // namespace KestruneKit

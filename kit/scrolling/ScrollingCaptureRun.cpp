/*
 * Drives a scrolling capture from its first frame to a stitched image and a verdict on how far
 * that image can be trusted. The phases run in a fixed order and pass their results on through
 * members: the loop scrolls and measures, the tail is trimmed, the suspected end is challenged,
 * the frames are stitched, and the evidence is written up. The central state is a set of parallel
 * lists in which n frames and samples go with n - 1 per-pair entries, pair i joining frames i and
 * i + 1. These lists are in capture order until stitching, which reverses them for an upward run.
 * Doubts about a pair are recorded rather than ending the run, and finish() turns them into ledger
 * entries and integrity reasons.
 */
#include "kit/scrolling/ScrollingCaptureRun.h"

#include "kit/core/Cancellation.h"
#include "kit/core/Precondition.h"
#include "kit/core/Rounding.h"
#include "kit/scrolling/RivalBox.h"
#include "kit/scrolling/RowMetrics.h"
#include "kit/scrolling/StaticRegionDetector.h"
#include "kit/scrolling/Stitcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>

namespace KestruneKit {
namespace {

using namespace std::chrono_literals;

// Pause before a second look at a pair that did not match, and on both sides of the endpoint
// challenge's scroll.
constexpr auto settleWait = 400ms;

// x rounded half away from zero, as an integer; the engine's scale values are checked finite.
qint64 roundedToInt(double value)
{
    const double rounded = roundHalfAwayFromZero(value);
    // The range is tested on the double because converting a value outside qint64 is undefined
    // behaviour. 2^63 itself is already one too large, hence the strict comparison.
    precondition(std::isfinite(rounded) && std::abs(rounded) < 0x1p63, "scaled pixels out of range");
    return static_cast<qint64>(rounded);
}

// These names are stored in the ledger's trailingDrops as well as logged, so rewording one changes
// recorded data.
QString stillnessName(ScrollingCaptureCoordinator::PairStillness stillness)
{
    switch (stillness) {
    case ScrollingCaptureCoordinator::PairStillness::identical:
        return QStringLiteral("tolerance no-op");
    case ScrollingCaptureCoordinator::PairStillness::chromeConfined:
        return QStringLiteral("chrome-only no-op");
    case ScrollingCaptureCoordinator::PairStillness::sideChromeConfined:
        return QStringLiteral("side-chrome-only no-op");
    case ScrollingCaptureCoordinator::PairStillness::moving:
        break;
    }
    return QStringLiteral("moving");
}

QString endpointText(const ScrollingCaptureLedger::EndpointCorroboration& endpoint)
{
    using Kind = ScrollingCaptureLedger::EndpointCorroboration::Kind;
    const qint64 first = endpoint.firstPayload();
    switch (endpoint.kind()) {
    case Kind::claimedMovement:
        return QStringLiteral("claimedMovement(pixels: %1)").arg(first);
    case Kind::pixelsMoved:
        return QStringLiteral("pixelsMoved(shift: %1)").arg(first);
    case Kind::movedAmbiguously:
        return QStringLiteral("movedAmbiguously(anchorShift: %1, conflictingShift: %2)")
            .arg(first)
            .arg(endpoint.secondPayload());
    case Kind::pixelsCannotTell:
        return QStringLiteral("pixelsCannotTell(repeatShift: %1)").arg(first);
    case Kind::notAttempted:
        return QStringLiteral("notAttempted");
    case Kind::couldNotAsk:
        return QStringLiteral("couldNotAsk");
    case Kind::notAtTheEndOfItsTravel:
        return QStringLiteral("notAtTheEndOfItsTravel");
    case Kind::inconclusive:
        return QStringLiteral("inconclusive");
    case Kind::corroborated:
        break;
    }
    return QStringLiteral("corroborated");
}

template <typename T>
void reverseAll(std::vector<T>& list)
{
    std::reverse(list.begin(), list.end());
}

template <typename T>
void dropLast(std::vector<T>& list)
{
    // pop_back on an empty vector is undefined, and an empty list here would mean that the
    // parallel lists no longer match.
    precondition(!list.empty(), "per-pair list shorter than the kept frames");
    list.pop_back();
}

} // namespace

// --- Coordinator operations the run is made of ---

ScrollingCaptureResult ScrollingCaptureCoordinator::run(const std::stop_token& cancellation) const
{
    // The run's state lives in the coordinator's shared parts (source, scroller, user end): a
    // second run would inherit the first one's.
    if (m_runStarted.exchange(true)) {
        // exchange returns the flag's old value while setting it, so the flag stays set even when
        // the scale check below rejects the run; the same coordinator cannot be tried again with
        // another scale.
        throw ScrollingCaptureFailure(ScrollingCaptureError::alreadyRun);
    }
    // Every shift is scaled by this factor; zero, negative or non-finite would make no sense of any.
    if (!std::isfinite(m_settings.pixelsPerScrollUnit) || m_settings.pixelsPerScrollUnit <= 0) {
        throw ScrollingCaptureFailure(ScrollingCaptureError::invalidScrollScale);
    }
    ScrollingCaptureRun run(*this, cancellation);
    return run.execute();
}

// The limit on captures, discarded ones included: 20 frames allow 61. It lies well above the frame
// limit because a step may need a recapture and bridging takes a frame away again.
qint64 ScrollingCaptureCoordinator::captureBudget(qint64 maxFrames)
{
    return checkedAdd(checkedMultiply(qint64(3), maxFrames), qint64(1));
}

// The limit on commanded travel: 20 frames of 800 rows allow 64000 pixels. Together with
// captureBudget it ends a run whose frame count does not grow.
qint64 ScrollingCaptureCoordinator::pixelBudget(qint64 maxFrames, qint64 referenceHeight)
{
    return checkedMultiply(checkedMultiply(qint64(4), maxFrames), referenceHeight);
}

void ScrollingCaptureCoordinator::reportProgress(qint64 referenceHeight,
                                                 const std::vector<std::optional<qint64>>& measuredShifts,
                                                 const std::vector<std::optional<qint64>>& estimatedShifts,
                                                 qint64 keptFrames, std::optional<qint64> pageEstimate) const
{
    if (!m_settings.onProgress) {
        return;
    }
    // The image height so far is the first frame plus each pair's shift, measured if there is one
    // and estimated otherwise. For 800 rows, a measured 600 and an unmeasured pair estimated at
    // 500, it reports 1900.
    qint64 height = referenceHeight;
    for (std::size_t i = 0; i < measuredShifts.size(); ++i) {
        if (measuredShifts[i]) {
            height += *measuredShifts[i];
        } else if (i < estimatedShifts.size() && estimatedShifts[i]) {
            height += *estimatedShifts[i];
        }
    }
    m_settings.onProgress(ScrollProgress{keptFrames, pageEstimate, height});
}

// The returned shift has a value exactly when the claim is a claimed one, so callers can test
// either. Having no probe is told apart from a probe that could not answer for this pair of
// samples.
ScrollingCaptureCoordinator::PositionClaim ScrollingCaptureCoordinator::positionClaim(
    const std::optional<ScrollPositionSample>& from, const std::optional<ScrollPositionSample>& to,
    qint64 referenceHeight) const
{
    using Claim = ScrollingCaptureLedger::ExternalClaim;
    if (!m_settings.positionProbe) {
        return {std::nullopt, Claim::notConsulted()};
    }
    if (!from || !to) {
        return {std::nullopt, Claim::couldNotAsk()};
    }
    const auto predicted = ScrollPositionSample::predictedShift(*from, *to, referenceHeight, m_settings.direction,
                                                                m_settings.pixelsPerScrollUnit);
    if (!predicted) {
        return {std::nullopt, Claim::couldNotAsk()};
    }
    // Exactness depends on both viewports being usable. An inexact claim is still returned, but
    // stitching does not mark it as trusted.
    const bool exact = ScrollPositionSample::viewportsUsable(*from, *to, m_settings.pixelsPerScrollUnit);
    return {predicted, Claim::claimed(*predicted, exact)};
}

ScrollingCaptureCoordinator::PairMeasurement ScrollingCaptureCoordinator::measurePairWithTimeout(
    const Bitmap& previous, const Bitmap& next, qint64 commandedShift, qint64 commandedTolerance,
    qint64 referenceHeight, bool isFirstPair, std::optional<qint64> claimedPixels, bool claimExact, qint64 pairIndex,
    const std::stop_token& cancellation) const
{
    // The box lives outside the race so that rival shifts found before a timeout can still be read
    // from it afterwards.
    RivalBox box;
    const auto measured = raceWithTimeout<PairMeasurement>(
        [&](std::stop_token token) {
            return measurePairWithRecovery(previous, next, commandedShift, commandedTolerance, referenceHeight,
                                           isFirstPair, claimedPixels, claimExact, box, pairIndex, token);
        },
        m_settings.captureTimeout, cancellation);
    // No result at all and a result that was cut short are treated alike. Either way the caller
    // gets a measurement without a shift but with the interrupted flag and the rivals seen so far,
    // which sends a scrolling step on to its settle retry.
    if (measured && !measured->interrupted) {
        return *measured;
    }
    report([&] { return QStringLiteral("pair %1 measurement timed out; proceeding uncalibrated").arg(pairIndex); });
    PairMeasurement late;
    late.interrupted = true;
    late.unresolvedRivals = box.standingRivals();
    return late;
}

std::optional<qint64> ScrollingCaptureCoordinator::measureBridge(const Bitmap& from, const Bitmap& to, qint64 anchor,
                                                                 qint64 radius, qint64 pairIndex,
                                                                 const std::stop_token& cancellation) const
{
    const auto verdict = raceWithTimeout<OverlapVerdict>(
        [&](std::stop_token token) { return measurePair(from, to, anchor, radius, std::nullopt, nullptr, token); },
        m_settings.captureTimeout, cancellation);
    // nullopt covers a timeout, a cancelled run and a pair that did not align; the caller treats
    // all three as "no bridge". Only an interruption without a cancellation is logged below.
    if (verdict && !verdict->interruption()) {
        return verdict->alignedShift();
    }
    if (!cancellation.stop_requested()) {
        report([&] {
            return QStringLiteral("pair %1 bridge measurement timed out; left unhealed").arg(pairIndex);
        });
    }
    return std::nullopt;
}

// Sums how far measured pairs fell short of their predictions and skips unmeasured ones.
// Predictions of 600, 600 and 600 with measurements of 600, 450 and none give 150. An overshoot
// counts negatively, so the sum can fall below zero.
qint64 ScrollingCaptureCoordinator::undeliveredPixels(const std::vector<qint64>& predictions,
                                                      const std::vector<std::optional<qint64>>& measured)
{
    qint64 sum = 0;
    for (std::size_t i = 0; i < std::min(predictions.size(), measured.size()); ++i) {
        if (measured[i]) {
            sum += predictions[i] - *measured[i];
        }
    }
    return sum;
}

// Judges a pair's claim again, this time against the shift its seam was really joined at, because
// stitching may have settled on another shift than the capture measured. It has to run after the
// seams have got their final kinds, and index counts from the first frame that was not dropped.
ScrollingCaptureLedger::PairRecord ScrollingCaptureCoordinator::completePairRecord(
    qint64 index, const ScrollingCaptureLedger::PairRecord& preliminary,
    const std::map<qint64, ClaimUniquenessFinding>& findings,
    const std::vector<ScrollingCaptureLedger::SeamOutcome>& seams)
{
    using Kind = ScrollingCaptureLedger::SeamOutcome::Kind;
    const auto found = findings.find(index);
    const bool proven = found != findings.end() && found->second.kind == ClaimUniquenessFinding::Kind::unique;
    // A pair without a seam has no joining shift to compare with, so its agreement is unknown
    // rather than false.
    if (index < 0 || index >= static_cast<qint64>(seams.size())) {
        return preliminary.withAgreesWithClaim(std::nullopt).withClaimUniquenessProven(proven);
    }
    const auto& seam = seams[static_cast<std::size_t>(index)];
    auto record = preliminary;
    if (const auto* claimed = std::get_if<ScrollingCaptureLedger::ExternalClaim::Claimed>(&preliminary.externalClaim.value())) {
        // A splice is joined at an estimate, so comparing it with the claim would prove nothing.
        if (seam.isSplice()) {
            record = record.withShippedShift(std::nullopt).withAgreesWithClaim(std::nullopt);
        } else {
            // An aliased or claim-resolved seam may have been joined at the claimed distance
            // itself, and its agreement would then be the claim confirming itself. With a claim of
            // 600, a seam at 600 and nothing measured, agreement becomes unknown; if the capture
            // had measured 600 on its own, it stays true.
            const qint64 shipped = seam.shift();
            auto agrees = claimAgreement(claimed->pixels, shipped, claimed->exact);
            if ((seam.kind() == Kind::aliasedShift || seam.kind() == Kind::claimResolvedShift) && agrees == true
                && preliminary.measuredShift != shipped) {
                agrees = std::nullopt;
            }
            record = record.withShippedShift(shipped).withAgreesWithClaim(agrees);
        }
    } else {
        record = record.withAgreesWithClaim(std::nullopt);
    }
    // A claim-resolved seam had rivals that only the claim ruled out, so it does not count as
    // proven unique even when the wider scan found no others.
    return record.withClaimUniquenessProven(proven && seam.kind() != Kind::claimResolvedShift);
}

qint64 ScrollingCaptureCoordinator::timedOutPairs(const std::vector<ScrollingCaptureLedger::PairRecord>& pairs)
{
    return std::count_if(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.timedOut; });
}

// --- The run ---

ScrollingCaptureRun::ScrollingCaptureRun(const ScrollingCaptureCoordinator& coordinator, std::stop_token cancellation)
    : m_coordinator(coordinator)
    , m_settings(coordinator.settings())
    , m_cancellation(std::move(cancellation))
{
}

// Takes a callable so that the text is built only when a diagnostics receiver is installed. The
// callables capture by reference, which works because they are run before this returns.
template <typename Text>
void ScrollingCaptureRun::message(Text&& text) const
{
    if (m_settings.diagnostics) {
        m_settings.diagnostics(ScrollingCaptureDiagnostic{ScrollingCaptureDiagnostic::Message{text()}});
    }
}

bool ScrollingCaptureRun::readUserEnd() const
{
    return m_coordinator.userEndRequested();
}

ScrollingCaptureRun::Sample ScrollingCaptureRun::probe()
{
    // An empty sample stands in when there is no probe. The callers store it all the same, which
    // keeps one sample per frame.
    return m_settings.positionProbe ? m_settings.positionProbe(m_cancellation) : std::nullopt;
}

qint64 ScrollingCaptureRun::commandedPixels(qint64 units) const
{
    return roundedToInt(static_cast<double>(units) * m_settings.pixelsPerScrollUnit);
}

// Pair i is read from every one of these lists by the same index. Code that adds or removes a
// frame has to change them all before the next check.
void ScrollingCaptureRun::checkParallel() const
{
    const std::size_t pairs = m_pairs.size();
    precondition(m_samples.size() == m_frames.size() && pairs + 1 == m_frames.size() && m_measured.size() == pairs
                     && m_estimated.size() == pairs && m_recorded.size() == pairs && m_predictions.size() == pairs
                     && m_stillness.size() == pairs && m_rivals.size() == pairs,
                 "the run's per-pair lists drifted apart");
}

ScrollingCaptureResult ScrollingCaptureRun::execute()
{
    start();
    const LoopStop stop = scrollingLoop();
    exitAndTail(stop);
    // This comes after the tail is trimmed, because the challenge compares against the last kept
    // frame, and before stitching, because an upward run is reversed there and back() would then
    // be the oldest frame.
    endpointPhase();
    return finish(stitchAttempts());
}

// Sets up what the loop relies on: one frame with its sample, the reference height that shifts are
// limited by, and a first step size. commonEnd chooses a better step once two frames show which
// rows stay fixed.
void ScrollingCaptureRun::start()
{
    const Bitmap first = m_coordinator.captureFrameWithWatchdog(m_cancellation);
    m_frames.push_back(first);
    if (m_settings.diagnostics) {
        m_settings.diagnostics(ScrollingCaptureDiagnostic{ScrollingCaptureDiagnostic::CapturedFrame{0, first}});
    }
    m_samples.push_back(probe());
    if (m_settings.pageEstimator) {
        m_pageEstimate = m_settings.pageEstimator(m_cancellation);
    }
    m_referenceHeight = first.height();
    // An eighth of the frame height, converted to scroll units, so that the first two frames
    // overlap widely while the real scale is still unknown. A height of 800 at 2 pixels per unit
    // gives 50 units; the result is kept between 1 and stepPixels, where a smaller stepPixels
    // wins.
    const double q = static_cast<double>(m_referenceHeight) * 0.125 / m_settings.pixelsPerScrollUnit;
    precondition(std::isfinite(q) && std::abs(q) < 0x1p63, "the first step cannot be sized");
    m_stepUnits = std::min(m_settings.stepPixels, std::max<qint64>(1, static_cast<qint64>(q)));
    m_coordinator.reportProgress(m_referenceHeight, m_measured, m_estimated, 1, m_pageEstimate);
}

ScrollingCaptureRun::LoopStop ScrollingCaptureRun::scrollingLoop()
{
    const qint64 captureBudget = ScrollingCaptureCoordinator::captureBudget(m_settings.maxFrames);
    const qint64 pixelBudget = ScrollingCaptureCoordinator::pixelBudget(m_settings.maxFrames, m_referenceHeight);
    for (;;) {
        const auto kept = static_cast<qint64>(m_frames.size());
        // The frame limit and the budget return without acting on a user end that arrives at that
        // very moment, so exitAndTail asks once more for those stops.
        if (kept >= m_settings.maxFrames) {
            return LoopStop::frameLimit;
        }
        if (readUserEnd()) {
            message([&] { return QStringLiteral("user end requested at frame %1").arg(kept); });
            m_userEnded = true;
            m_endReached = true;
            return LoopStop::user;
        }
        // The frame count alone would not end the loop: a bridged step adds one frame and removes
        // another, so two more captures can leave the number of kept frames where it was.
        if (m_captureCount >= captureBudget || m_commandedTotal >= pixelBudget) {
            message([&] {
                return QStringLiteral("budget exhausted after %1 captures and %2 commanded pixels with %3 surviving "
                                      "frames: the run is not converging")
                    .arg(m_captureCount)
                    .arg(m_commandedTotal)
                    .arg(kept);
            });
            m_stalled = true;
            m_budgetExhausted = true;
            return LoopStop::budget;
        }
        m_coordinator.m_scroller->scroll(m_stepUnits, m_settings.direction, m_cancellation);
        m_commandedStep = commandedPixels(m_stepUnits);
        m_commandedTotal = checkedAdd(m_commandedTotal, m_commandedStep);
        const Bitmap frame = m_coordinator.captureFrameWithWatchdog(m_cancellation);
        if (!stepCheck(frame)) {
            return LoopStop::endDetected;
        }
    }
}

// Sorts a new capture into one of three cases: it differs from the last kept frame and is
// measured, it is a first still frame and gets one retry, or the scroll is taken to have stopped.
// Only the last case returns false, which ends the loop; in the last two the frame is not kept.
bool ScrollingCaptureRun::stepCheck(const Bitmap& frame)
{
    ++m_sequence;
    if (m_settings.diagnostics) {
        m_settings.diagnostics(ScrollingCaptureDiagnostic{ScrollingCaptureDiagnostic::CapturedFrame{m_sequence, frame}});
    }
    if (!ScrollingCaptureCoordinator::standsStill(m_frames.back(), frame)) {
        Step step;
        // Taken before the push below, after which back() belongs to the new frame.
        step.earlierSample = m_samples.back();
        m_frames.push_back(frame);
        m_samples.push_back(probe());
        step.claim = m_coordinator.positionClaim(step.earlierSample, m_samples.back(), m_referenceHeight);
        step.commanded = m_commandedStep;
        // The expected shift corrects the commanded one by the scale learned so far: 600 commanded
        // at a scale of 0.9 gives 540. The search window is half of that but at least 192, so 270
        // here and 192 for an expected 90.
        step.expected = roundedToInt(static_cast<double>(step.commanded) * m_scale);
        step.tolerance = std::max<qint64>(192, step.expected / 2);
        step.pairIndex = static_cast<qint64>(m_frames.size()) - 2;
        measuredStep(std::move(step));
        return true;
    }
    // m_scrolled is set once any step has been recorded, so this retry happens at most once and
    // only before the first recorded step. The next pass of the loop scrolls again from the same
    // frame.
    if (!m_scrolled && !m_retried) {
        message([] {
            return QStringLiteral("first commanded scroll moved nothing; retrying once before concluding the window "
                                  "cannot scroll");
        });
        m_retried = true;
        ++m_captureCount;
        return true;
    }
    ++m_captureCount;
    m_endDetected = true;
    // Compares the last kept frame's sample with a fresh one, since equal pixels alone cannot tell
    // a stop from content that repeats at the scrolled distance.
    const auto claim = m_coordinator.positionClaim(m_samples.back(), probe(), m_referenceHeight);
    bool corroborated = false;
    QString suffix;
    if (claim.shift && *claim.shift != 0) {
        m_terminalClaim = claim.shift;
        message([&] {
            return QStringLiteral("identical frames while the scroller advanced by %1: the content repeats at the "
                                  "delivered distance, so this is not the document's end")
                .arg(*claim.shift);
        });
    } else if (!m_scrolled) {
        // A window that did not move on either attempt is taken as a document that fits into one
        // frame, so its end counts as reached.
        corroborated = true;
        suffix = QStringLiteral(", nothing ever scrolled");
    } else if (m_shortfall) {
        // The last pair that gave evidence delivered less than its stride, as happens when a
        // scroll runs into the end of the document.
        corroborated = true;
    }
    if (!corroborated) {
        suffix = QStringLiteral(", UNCORROBORATED: the last measured pair delivered its full stride, so the scroll "
                                "stopped rather than the document ending");
    }
    message([&] { return QStringLiteral("end detected at frame %1%2").arg(m_frames.size()).arg(suffix); });
    // This choice decides between a boundary and a stopped termination in finish(), unless a user
    // end or the endpoint phase overrules it.
    if (corroborated) {
        m_endReached = true;
    } else {
        m_stalled = true;
    }
    return false;
}

void ScrollingCaptureRun::measuredStep(Step step)
{
    const Bitmap& previous = m_frames[m_frames.size() - 2];
    // The size test marks the first pair, whose measurement may recover the scale. When no shift
    // comes back, settleRetry takes over with this first result in hand, and that path counts two
    // captures instead of one.
    const Measurement m = m_coordinator.measurePairWithTimeout(
        previous, m_frames.back(), step.expected, step.tolerance, m_referenceHeight, m_frames.size() == 2,
        step.claim.shift, step.claim.claim.isExact(), step.pairIndex, m_cancellation);
    message([&] {
        return QStringLiteral("pair %1 commanded %2 measured %3")
            .arg(step.pairIndex)
            .arg(step.commanded)
            .arg(m.shift ? QString::number(*m.shift) : QStringLiteral("nil"));
    });
    if (m.shift) {
        commitMeasured(m, step.claim.claim, m.unresolvedRivals, step);
        commonEnd(1);
        return;
    }
    settleRetry(step, m);
}

// Appends one entry to every per-pair list and updates what later steps depend on: the scale, the
// last accepted shift, and the two signs of a short last step that are read when the run has to
// decide whether the document ended.
void ScrollingCaptureRun::commitMeasured(const Measurement& m, const Claim& claim, std::vector<RivalPair> rivals,
                                         const Step& step)
{
    const qint64 s = *m.shift;
    const qint64 c = step.commanded;
    const qint64 e = step.expected;
    // Saved before the block below can set m_calibrated. The pair that first calibrates the scale
    // must still be judged by the looser rule for uncalibrated pairs.
    const bool calibratedBefore = m_calibrated;
    // A fallback match or a shift of zero or less is recorded but may not change the scale, since
    // later searches are centred on it.
    const bool usable = s > 0 && !m.viaFallback;
    if (usable) {
        m_lastAccepted = s;
        m_noShiftYet = false;
        if (c > 0) {
            // A commanded 600 that moved 540 gives 0.9, so the next 600 is expected to move 540
            // and does not look short.
            m_scale = static_cast<double>(s) / static_cast<double>(c);
            m_calibrated = true;
        }
        // A scale recovered on the first pair stays in doubt until a later direct measurement
        // arrives here; finish() reports a boundary as unvalidated if none did.
        if (m_recoveredScale && m_frames.size() != 2) {
            m_ratioConfirmed = true;
        }
    }
    if (m.silentOnTheEnd) {
        // Such a measurement carries no evidence about the end, so signs left by earlier pairs are
        // withdrawn too.
        m_shortStep = false;
        m_shortfall = false;
    } else if (m.viaFallback && m.firstPairRecovery) {
        // both unchanged
    } else if (m.viaFallback && calibratedBefore) {
        // Once the scale is known, any forward shift found by fallback counts as short, and an
        // earlier shortfall is not cleared by it.
        m_shortStep = s > 0;
        m_shortfall = m_shortfall || s > 0;
    } else if (m.viaFallback) {
        m_shortStep = false;
        if (s > 0) {
            // Without a prior calibration only a shift under half the commanded distance counts as
            // short: for 600, a shift of 290 does and 300 does not.
            m_shortfall = 2 * s < c;
        }
    } else if (s <= 0) {
        // A shift of zero or less leaves m_shortfall as the earlier pairs set it.
        m_shortStep = m_shortStep && m.firstPairRecovery;
    } else if (m.firstPairRecovery) {
        // both unchanged
    } else if (calibratedBefore) {
        // The two signs have different thresholds. With 640 expected, m_shortStep needs at least
        // 40 missing pixels and m_shortfall only 20, so a shift of 610 sets just the second. The
        // floors of 2 and 3 pixels keep rounding on small steps from looking like an end.
        m_shortStep = (e - s) >= std::max<qint64>(2, e / 16);
        m_shortfall = static_cast<double>(e - s) >= std::max(3.0, static_cast<double>(e) * 0.03125);
    } else {
        m_shortStep = false;
        m_shortfall = 2 * s < c;
    }
    // After a recovered scale the old expectation was off, so the measured shift serves as its own
    // prediction and the pair adds nothing to undeliveredPixels.
    const qint64 prediction = (m.firstPairRecovery || m.silentOnTheEnd) ? s : e;
    // Kept below the frame height so that a seam joined at the estimate still overlaps by a row:
    // 900 expected on an 800-row frame becomes 799.
    const qint64 estimate = std::min(std::max<qint64>(e, 0), m_referenceHeight - 1);
    m_recorded.push_back(s);
    m_estimated.push_back(estimate);
    m_measured.push_back(s);
    m_predictions.push_back(prediction);
    m_stillness.push_back(Stillness::moving);
    PairRecord record;
    record.measuredShift = s;
    record.basis = m.firstPairRecovery ? ScrollingCaptureLedger::ShiftBasis::recovered
        : m.viaFallback                ? ScrollingCaptureLedger::ShiftBasis::fallbackMeasured
                                       : ScrollingCaptureLedger::ShiftBasis::measured;
    record.recordedShift = s;
    record.prediction = prediction;
    record.estimatedShift = estimate;
    record.externalClaim = claim;
    record.hypothesis = m.hypothesis;
    // A first judgement against the measured shift; completePairRecord replaces it once the seam's
    // shift is known.
    record.agreesWithClaim = ScrollingCaptureCoordinator::claimAgreement(claim, s);
    m_pairs.push_back(record);
    m_rivals.push_back(std::move(rivals));
    if (m_frames.size() == 2 && m.firstPairRecovery) {
        m_recoveredScale = true;
        message([] {
            return QStringLiteral("first pair recovered its scale via the broad scan; the end cannot be proven until "
                                  "a later measurement confirms the ratio");
        });
    }
}

// Tries to rescue a pair that did not match, in three stages: measure a fresh capture against the
// same previous frame, then measure that capture against the frame before it and drop the one
// between, and finally keep the first capture with an estimated shift. Just one stage commits, and
// it ends with commonEnd(2) because two captures were spent.
void ScrollingCaptureRun::settleRetry(const Step& step, const Measurement& first)
{
    if (!cancellableSleep(settleWait, m_cancellation)) {
        throw CancellationError();
    }
    const Bitmap recapture = m_coordinator.captureFrameWithWatchdog(m_cancellation);
    const Sample recaptureSample = probe();
    const PositionClaim recaptureClaim =
        m_coordinator.positionClaim(step.earlierSample, recaptureSample, m_referenceHeight);
    const std::size_t count = m_frames.size();
    const Bitmap previous = m_frames[count - 2];
    const Measurement second = m_coordinator.measurePairWithTimeout(
        previous, recapture, step.expected, step.tolerance, m_referenceHeight, count == 2, recaptureClaim.shift,
        recaptureClaim.claim.isExact(), step.pairIndex, m_cancellation);
    const auto settleDiagnostic = [&](bool superseded) {
        if (m_settings.diagnostics) {
            m_settings.diagnostics(ScrollingCaptureDiagnostic{
                ScrollingCaptureDiagnostic::SettleRecapture{m_sequence, recapture, superseded}});
        }
    };
    // Saved because the healing branch below overwrites the last sample while bridging and the
    // estimate may still need it.
    const Sample firstSample = m_samples.back();

    if (second.shift) {
        // Recapture heal: the recapture replaces the step's frame.
        m_frames.back() = recapture;
        // With no sample for the recapture, the first capture's sample stays only if its claim
        // does not contradict the new shift. A contradicted one is cleared, or the next step's
        // claim would start from a position the kept frame does not have.
        const auto agreement = ScrollingCaptureCoordinator::claimAgreement(step.claim.claim, second.shift);
        if (recaptureSample) {
            m_samples.back() = recaptureSample;
        } else if (agreement == false) {
            m_samples.back() = std::nullopt;
        }
        // Rivals from both measurements are pooled before they are checked against the accepted
        // shift, so an ambiguity seen only on the first capture is not lost.
        std::vector<RivalPair> rivals = first.unresolvedRivals;
        rivals.insert(rivals.end(), second.unresolvedRivals.begin(), second.unresolvedRivals.end());
        rivals = m_coordinator.reconcileRivals(rivals, *second.shift, previous, recapture, m_cancellation);
        // Follows the same choice as the sample above, so that the recorded claim and the stored
        // sample describe the same position.
        Claim claim = recaptureSample ? recaptureClaim.claim
            : agreement == false      ? Claim::couldNotAsk()
                                      : step.claim.claim;
        ++m_settleReplacements;
        message([&] { return QStringLiteral("pair %1 healed by settle retry").arg(step.pairIndex); });
        settleDiagnostic(true);
        commitMeasured(second, claim, std::move(rivals), step);
        commonEnd(2);
        return;
    }

    // Bridging needs a frame before the previous one. With frames A, B and C, it measures A
    // against the recapture of C, which gives up B.
    if (count >= 3) {
        const std::optional<qint64> lastRecorded = m_recorded.back();
        // The bridge spans two steps, so their shifts are added: 600 recorded plus 600 expected
        // searches around 1200, within 600 either way.
        const qint64 anchor = lastRecorded.value_or(step.expected) + step.expected;
        const qint64 radius = std::max<qint64>(192, anchor / 2);
        const Sample newest = recaptureSample ? recaptureSample : firstSample;
        PositionClaim bridgeClaim = m_coordinator.positionClaim(m_samples[count - 3], newest, m_referenceHeight);
        const auto bridged = m_coordinator.measureBridge(m_frames[count - 3], recapture, anchor, radius,
                                                         step.pairIndex, m_cancellation);
        if (bridged) {
            const qint64 s = *bridged;
            Sample sample = recaptureSample;
            if (!recaptureSample) {
                // As in the healing branch, the first sample may stand in only if it does not
                // contradict the bridged shift; otherwise the new frame keeps an empty sample and
                // the claim counts as not asked.
                if (ScrollingCaptureCoordinator::claimAgreement(bridgeClaim.claim, s) == false) {
                    bridgeClaim.claim = Claim::couldNotAsk();
                } else {
                    sample = firstSample;
                }
            }
            // The middle frame goes first, then the last slot takes the recapture. The per-pair
            // lists have no entry for this step yet, so their last entry is still the pair A-B. It
            // is overwritten below instead of a new one being added, and one frame less with the
            // same number of pairs makes the lists parallel again.
            m_frames.erase(m_frames.end() - 2);
            m_frames.back() = recapture;
            m_samples.erase(m_samples.end() - 2);
            m_samples.back() = sample;
            const qint64 estimate = std::min(s, m_referenceHeight - 1);
            // Both steps' predictions are added because the one remaining pair now covers both
            // scrolls.
            const qint64 prediction = m_predictions.back() + step.expected;
            m_recorded.back() = s;
            m_estimated.back() = estimate;
            m_measured.back() = s;
            m_predictions.back() = prediction;
            m_stillness.back() = Stillness::moving;
            // These rivals belonged to the pair with the removed frame and say nothing about the
            // bridged one.
            m_rivals.back().clear();
            PairRecord record;
            record.measuredShift = s;
            record.basis = ScrollingCaptureLedger::ShiftBasis::bridged;
            record.recordedShift = s;
            record.prediction = prediction;
            record.estimatedShift = estimate;
            record.externalClaim = bridgeClaim.claim;
            record.hypothesis = ScrollingCaptureLedger::DisplacementHypothesis::commanded;
            record.agreesWithClaim = ScrollingCaptureCoordinator::claimAgreement(bridgeClaim.claim, s);
            m_pairs.back() = record;
            ++m_bridgeRemovals;
            ++m_settleReplacements;
            message([&] {
                return QStringLiteral("pair %1 healed by bridging, dropped transient frame").arg(step.pairIndex);
            });
            settleDiagnostic(true);
            // A shift over two strides does not show whether the last one fell short, so both
            // signs are cleared.
            m_shortStep = false;
            m_shortfall = false;
            commonEnd(2);
            return;
        }
    }

    // The first capture stays in the list; the recapture is reported to diagnostics as not used
    // and then discarded.
    message([&] { return QStringLiteral("pair %1 unhealed").arg(step.pairIndex); });
    settleDiagnostic(false);
    commitEstimated(step, first, second);
    commonEnd(2);
}

// Records a pair without a measured shift. It keeps two different numbers: the estimate, which
// feeds progress and believed positions and is offered to the stitcher as a fallback shift, and
// the recorded shift, which serves as the anchor of its search.
void ScrollingCaptureRun::commitEstimated(const Step& step, const Measurement& first, const Measurement& second)
{
    const qint64 e = step.expected;
    const qint64 cap = std::min(std::max<qint64>(e, 0), m_referenceHeight - 1);
    const Bitmap& previous = m_frames[m_frames.size() - 2];
    // A pair that held still, or changed only in its chrome, gets an estimate of zero; a full
    // stride would repeat rows in the image.
    const Stillness verdict = ScrollingCaptureCoordinator::classifyStillness(previous, m_frames.back());
    qint64 estimate = 0;
    if (verdict != Stillness::moving) {
        message([&] {
            return QStringLiteral("pair %1 is a %2, estimate zeroed").arg(step.pairIndex).arg(stillnessName(verdict));
        });
    } else {
        // Pixels that earlier pairs failed to deliver are taken off this step. With 600 expected
        // and 150 undelivered the estimate is 450. Both clamps at zero matter, since an overshoot
        // would otherwise lengthen the estimate and a large backlog would turn it negative.
        const qint64 undelivered =
            std::max<qint64>(0, ScrollingCaptureCoordinator::undeliveredPixels(m_predictions, m_measured));
        const qint64 remaining = std::max<qint64>(0, e - undelivered);
        estimate = std::min(remaining, cap);
        if (remaining < cap) {
            message([&] {
                return QStringLiteral("pair %1 estimate capped to %2, undelivered %3")
                    .arg(step.pairIndex)
                    .arg(remaining)
                    .arg(undelivered);
            });
        }
    }
    // The anchor is the last shift accepted from a direct measurement, or the expectation while
    // there is none. A positive claim for this very step is preferred to both, limited to leave
    // one row of overlap.
    qint64 recorded = m_noShiftYet ? e : m_lastAccepted;
    if (step.claim.shift && *step.claim.shift > 0) {
        recorded = std::min(m_referenceHeight - 1, *step.claim.shift);
    }
    m_recorded.push_back(recorded);
    m_estimated.push_back(estimate);
    m_measured.push_back(std::nullopt);
    m_predictions.push_back(e);
    m_stillness.push_back(verdict);
    // Only the first measurement's rivals are kept, because the second was made on the recapture,
    // which is not part of the run.
    m_rivals.push_back(first.unresolvedRivals);
    PairRecord record;
    record.basis = (verdict == Stillness::identical || verdict == Stillness::chromeConfined)
        ? ScrollingCaptureLedger::ShiftBasis::stillness
        : ScrollingCaptureLedger::ShiftBasis::standIn;
    record.recordedShift = recorded;
    record.prediction = e;
    record.estimatedShift = estimate;
    record.timedOut = first.interrupted || second.interrupted;
    record.externalClaim = step.claim.claim;
    record.hypothesis = ScrollingCaptureLedger::DisplacementHypothesis::none;
    m_pairs.push_back(record);
}

// Closes every recorded step, however it was resolved: checks the lists, adjusts the step size,
// reports progress and charges the captures used. stepCheck's retry and end branches bypass it and
// count their capture themselves.
void ScrollingCaptureRun::commonEnd(qint64 captures)
{
    checkParallel();
    // Runs when two frames are kept, and again if bridging brings three frames back to two.
    if (m_frames.size() == 2) {
        const CropInsets bands = StaticRegionDetector::detect(m_frames, 2.0);
        const qint64 content = m_referenceHeight - bands.top - bands.bottom;
        if (content > 47) {
            // The step is half the content height, or less where 48 rows of overlap would not
            // remain: content of 800 gives 400, content of 60 gives 12. At exactly 48 the result
            // is 0, which the lower limit of one unit below corrects.
            const qint64 px = std::min(content - std::max<qint64>(48, content / 4), content / 2);
            // The scale only ever shortens the step. At a scale of 2 and one pixel per unit, 400
            // pixels become 200 units, while a scale under 1 is treated as 1 and does not lengthen
            // it.
            const double units =
                static_cast<double>(px) / (std::max(1.0, m_scale) * m_settings.pixelsPerScrollUnit);
            m_stepUnits = std::min(m_settings.stepPixels, std::max<qint64>(1, static_cast<qint64>(units)));
        }
    }
    m_coordinator.reportProgress(m_referenceHeight, m_measured, m_estimated, static_cast<qint64>(m_frames.size()),
                                 m_pageEstimate);
    m_captureCount += captures;
    m_scrolled = true;
}

void ScrollingCaptureRun::exitAndTail(LoopStop stop)
{
    // A user end that came in just as the loop stopped for another reason takes precedence. A stop
    // that already counts as a reached end is not asked again here.
    const bool recheck = stop == LoopStop::frameLimit || stop == LoopStop::budget
        || (stop == LoopStop::endDetected && m_stalled);
    if (recheck) {
        if (readUserEnd()) {
            message([&] {
                return QStringLiteral("user end requested at frame %1, maxFrames boundary").arg(m_frames.size());
            });
            m_userEnded = true;
            m_endReached = true;
        } else if (stop == LoopStop::frameLimit) {
            message([&] { return QStringLiteral("maxFrames reached at %1 frames").arg(m_frames.size()); });
        }
    }
    checkParallel();
    // Has to be worked out before the tail is trimmed, since the loop below may remove the pair it
    // describes. finish() uses it to tell a capture cut off by the limit from one that had stopped
    // moving.
    m_lastPairMoved = (!m_stillness.empty() && m_stillness.back() == Stillness::moving)
        || (!m_measured.empty() && m_measured.back() && *m_measured.back() > 0);

    bool chromeOnlyDropped = false;
    // Still frames at the end add no rows, so they are removed one at a time until a pair shows
    // movement, has rivals on record or carries a claim of movement. In the last two cases the
    // stillness may be an illusion of repeating content, and the frame is kept.
    while (m_frames.size() >= 2) {
        if (m_stillness.back() == Stillness::moving || !m_rivals.back().empty()) {
            break;
        }
        if (const auto pixels = m_pairs.back().externalClaim.claimedPixels(); pixels && *pixels != 0) {
            break;
        }
        const Stillness dropped = m_stillness.back();
        // Every list loses its last entry in the same pass, as checkParallel requires.
        dropLast(m_frames);
        dropLast(m_samples);
        dropLast(m_recorded);
        dropLast(m_estimated);
        dropLast(m_measured);
        dropLast(m_predictions);
        dropLast(m_stillness);
        dropLast(m_pairs);
        dropLast(m_rivals);
        m_trailingDrops.append(stillnessName(dropped));
        // The frame is already gone, so the size equals its former index: dropping from five
        // frames reports frame 4.
        message([&] {
            return QStringLiteral("dropped trailing frame %1: %2").arg(m_frames.size()).arg(stillnessName(dropped));
        });
        chromeOnlyDropped = chromeOnlyDropped || dropped == Stillness::chromeConfined;
    }
    if (m_frames.size() >= 2 && m_stillness.back() != Stillness::moving) {
        message([&] {
            if (!m_rivals.back().empty()) {
                return QStringLiteral("still tail kept: rivals on record");
            }
            const auto& claim = m_pairs.back().externalClaim;
            return QStringLiteral("still tail kept: the scroller claims movement (claimed(pixels: %1, exact: %2))")
                .arg(claim.claimedPixels().value_or(0))
                .arg(claim.isExact() ? QStringLiteral("true") : QStringLiteral("false"));
        });
    }
    // Frames whose only change was in the chrome, after a step that came up clearly short, are
    // taken as the end of the document. A run stopped by its budget is left out of this rule.
    if (chromeOnlyDropped && m_shortStep && !m_endReached && !m_budgetExhausted) {
        m_endReached = true;
        message([] { return QStringLiteral("chrome-only no-op tail after a terminal clamp: reached end"); });
    }
}

// Settles whether a suspected end is real, if need be by one more scroll. Its answer can raise a
// stalled run to a reached end, take a reached end back, or leave the decision as it was; in that
// last case finish() lists a boundary that was not corroborated as a reason for doubt.
void ScrollingCaptureRun::endpointPhase()
{
    if (m_settings.onEndpointPhaseStarted) {
        m_settings.onEndpointPhaseStarted();
    }
    const bool suspected = m_endDetected || !m_trailingDrops.isEmpty();
    // Without a position probe the challenge could not corroborate anything, because
    // corroborateEndpoint demands a claim and two samples.
    bool challenge = suspected && m_settings.positionProbe && !m_userEnded && !m_budgetExhausted && !m_frames.empty();
    Endpoint endpoint = Endpoint::notAttempted();
    // The scroller already reported movement while the pixels stood still, so this end is refuted
    // without another scroll.
    if (challenge && m_terminalClaim) {
        challenge = false;
        endpoint = Endpoint::claimedMovement(*m_terminalClaim);
        message([&] {
            return QStringLiteral("endpoint challenge unnecessary: the terminal claim already refuted this boundary "
                                  "by %1 pixels")
                .arg(*m_terminalClaim);
        });
    }
    if (challenge) {
        const qint64 pixels = commandedPixels(m_stepUnits);
        // The challenge costs one capture and one step of travel and must fit into the same
        // budgets as the loop.
        const bool room = m_captureCount + 1 <= ScrollingCaptureCoordinator::captureBudget(m_settings.maxFrames)
            && m_commandedTotal + pixels
                <= ScrollingCaptureCoordinator::pixelBudget(m_settings.maxFrames, m_referenceHeight);
        if (!room) {
            challenge = false;
            message([] { return QStringLiteral("endpoint challenge skipped: no budget left for one more commanded scroll"); });
        }
    }
    if (challenge) {
        endpoint = challengeEndpoint();
        message([&] { return QStringLiteral("endpoint challenge: %1").arg(endpointText(endpoint)); });
    }
    if (!m_userEnded && readUserEnd()) {
        message([] { return QStringLiteral("user end requested during endpoint verification"); });
        m_userEnded = true;
        m_endReached = true;
        m_stalled = false;
    }
    m_endpoint = endpoint;
    using Kind = Endpoint::Kind;
    // Corroboration works upwards too: a run that was taken to have stalled ends at the boundary
    // after all.
    if (endpoint.isCorroborated() && !m_endReached) {
        message([] {
            return QStringLiteral("the scroller is against the end of its travel and a challenge scroll moved "
                                  "nothing: the document ends here");
        });
        m_endReached = true;
        m_stalled = false;
    }
    const Kind kind = endpoint.kind();
    // Only these four results contradict the end. An inconclusive one, or one where the pixels or
    // the probe could not tell, leaves m_endReached as it stands.
    if (kind == Kind::claimedMovement || kind == Kind::pixelsMoved || kind == Kind::movedAmbiguously
        || kind == Kind::notAtTheEndOfItsTravel) {
        if (m_endReached) {
            message([&] {
                return QStringLiteral("the challenge refuted the end (%1): the scroll stopped rather than the "
                                      "document ending")
                    .arg(endpointText(endpoint));
            });
            m_stalled = true;
        }
        m_endReached = false;
    }
    // Evaluated after the challenge, which may have taken the end back, and after the tail was
    // trimmed down to the first frame.
    m_nothingBeyondStart = m_frames.size() == 1 && m_endReached;
}

// Scrolls once more past the suspected end and compares the result with the last kept frame. The
// new frame and sample are not added to the lists. A scroll or capture that throws gives an
// inconclusive answer, so the frames already collected can still be stitched.
ScrollingCaptureRun::Endpoint ScrollingCaptureRun::challengeEndpoint()
{
    const std::stop_token ignored; // the challenge's sleeps run to their end whatever happens
    cancellableSleep(settleWait, ignored);
    const qint64 pixels = commandedPixels(m_stepUnits);
    try {
        m_coordinator.m_scroller->scroll(m_stepUnits, m_settings.direction, m_cancellation);
    } catch (...) {
        message([] { return QStringLiteral("endpoint challenge could not be commanded"); });
        return Endpoint::inconclusive();
    }
    cancellableSleep(settleWait, ignored);
    std::optional<Bitmap> captured;
    try {
        captured = m_coordinator.captureFrameWithWatchdog(m_cancellation);
    } catch (...) {
        message([] { return QStringLiteral("endpoint challenge frame could not be captured"); });
        return Endpoint::inconclusive();
    }
    const Bitmap challengeFrame = std::move(*captured);
    const Sample challengeSample = probe();
    const Sample endpointSample = m_samples.back();
    const PositionClaim claim = m_coordinator.positionClaim(endpointSample, challengeSample, m_referenceHeight);
    const qint64 expected = roundedToInt(static_cast<double>(pixels) * m_scale);
    const qint64 tolerance = expected >= 384 ? expected / 2 : 192;
    // The index this pair would have had if the challenge frame were kept; it serves only to
    // identify the measurement.
    const qint64 index = static_cast<qint64>(m_frames.size()) - 1;

    RivalBox box;
    const Bitmap& endpointFrame = m_frames.back();
    auto measured = raceWithTimeout<Measurement>(
        [&](std::stop_token token) {
            return m_coordinator.measurePairWithRecovery(endpointFrame, challengeFrame, expected, tolerance,
                                                         m_referenceHeight, false, claim.shift,
                                                         claim.claim.isExact(), box, index, token);
        },
        m_settings.captureTimeout, m_cancellation);
    Measurement measurement;
    std::vector<RivalPair> rivals;
    if (measured && !measured->interrupted) {
        measurement = *measured;
        rivals = measurement.unresolvedRivals;
    } else {
        message([&] { return QStringLiteral("pair %1 measurement timed out; proceeding uncalibrated").arg(index); });
        measurement.interrupted = true;
        // After a timeout the rivals found so far still matter, since they may show movement or
        // rule out corroboration.
        rivals = box.standingRivals();
    }
    return corroborateEndpoint(measurement, rivals, claim, endpointSample, challengeSample, endpointFrame,
                               challengeFrame, pixels);
}

// Looks for reasons against the end in a deliberate order: pixels that moved, then an unanswered
// probe, then a claim of movement, then a scroller not at its limit, and last pixels that cannot
// prove stillness. The end is corroborated only when none of these applies, so a new check belongs
// before the first corroborated return.
ScrollingCaptureRun::Endpoint ScrollingCaptureRun::corroborateEndpoint(
    const Measurement& measurement, const std::vector<RivalPair>& rivals, const PositionClaim& claim,
    const Sample& endpointSample, const Sample& challengeSample, const Bitmap& endpointFrame,
    const Bitmap& challengeFrame, qint64 challengePixels)
{
    if (!measurement.interrupted && measurement.shift && *measurement.shift != 0 && rivals.empty()) {
        return Endpoint::pixelsMoved(*measurement.shift);
    }
    // Each rival pair offers two candidate shifts. If all of them exceed 2 pixels, the frame moved
    // whichever is right, although the distance is unknown. A pair of 1 and 40 leaves standing
    // still possible and is handled further down as inconclusive.
    if (!rivals.empty() && std::all_of(rivals.begin(), rivals.end(), [](const RivalPair& rival) {
            return rival.first > 2 && rival.second > 2;
        })) {
        return Endpoint::movedAmbiguously(rivals.front().first, rivals.front().second);
    }
    if (!claim.shift || !endpointSample || !challengeSample) {
        return Endpoint::couldNotAsk();
    }
    if (*claim.shift != 0) {
        return Endpoint::claimedMovement(*claim.shift);
    }
    // Both samples must be at the limit: the first shows that the last frame was taken at the end,
    // the second that the challenge did not leave it.
    if (!isAtEnd(endpointSample->extremity, m_settings.direction)
        || !isAtEnd(challengeSample->extremity, m_settings.direction)) {
        return Endpoint::notAtTheEndOfItsTravel();
    }
    if (!rivals.empty() || measurement.interrupted || endpointFrame.width() != challengeFrame.width()
        || endpointFrame.height() != challengeFrame.height()) {
        return Endpoint::inconclusive();
    }
    // The scroll bar's own columns change as it moves; they are set aside.
    const qint64 width = endpointFrame.width();
    qint64 c0 = 0;
    qint64 c1 = 0;
    ScrollBarPlace place = challengeSample->barPlace;
    // The later sample's place is preferred and the earlier one fills in. If neither knows where
    // the bar is, its movement cannot be told from content, so the question stays open.
    if (std::holds_alternative<ScrollBarPlace::Unknown>(place.value())) {
        place = endpointSample->barPlace;
    }
    if (std::holds_alternative<ScrollBarPlace::Unknown>(place.value())) {
        return Endpoint::inconclusive();
    }
    if (const auto columns = place.columnRange()) {
        if (columns->lower < 0 || columns->upper > 1 || columns->upper <= columns->lower) {
            return Endpoint::inconclusive();
        }
        // The fractions become whole columns with a margin of 2 on each side, clipped to the
        // frame. From 0.75 to 1 of an 800-column frame removes columns 598 to 800. If the place
        // has no column range, both ends stay 0 and nothing is cut.
        c0 = std::max<qint64>(static_cast<qint64>(std::floor(columns->lower * static_cast<double>(width))) - 2, 0);
        c1 = std::min<qint64>(static_cast<qint64>(std::ceil(columns->upper * static_cast<double>(width))) + 2, width);
        if (c1 - c0 >= width) {
            return Endpoint::inconclusive();
        }
    }
    const auto withoutBar = [&](const Bitmap& frame) { return c0 < c1 ? frame.removingColumns(c0, c1) : frame; };
    const Bitmap endpointRest = withoutBar(endpointFrame);
    const Stillness stillness = ScrollingCaptureCoordinator::classifyStillness(endpointRest, withoutBar(challengeFrame));
    // With the bar removed, only identical frames or a change confined to chrome pass as standing
    // still.
    if (stillness == Stillness::sideChromeConfined || stillness == Stillness::moving) {
        return Endpoint::inconclusive();
    }
    if (!measurement.shift) {
        message([] { return QStringLiteral("endpoint pixels held still outside the scroller's own columns"); });
    }

    // Rows that stayed put over the last measured pairs take no part in the repeat question.
    std::set<qint64> fixedRows;
    qint64 used = 0;
    // Goes back from the newest pair and uses up to four that are measured and fit the checks
    // below. A row counts as fixed only if it held still in each of them.
    for (auto i = static_cast<qint64>(m_measured.size()) - 1; i >= 0 && used < 4; --i) {
        const auto index = static_cast<std::size_t>(i);
        if (index + 1 >= m_frames.size() || !m_measured[index]) {
            continue;
        }
        const Bitmap& a = m_frames[index];
        const Bitmap& b = m_frames[index + 1];
        const qint64 eighth = a.height() / 8;
        // Rows can look unchanged after a tiny shift, so a pair has to have moved by at least an
        // eighth of the height to count: 100 rows of 800.
        const bool moved = a.height() < 8 ? *m_measured[index] > 0 : *m_measured[index] >= eighth;
        if (!moved || a.width() != b.width() || a.height() != b.height() || a.height() <= 0 || a.width() < c1) {
            continue;
        }
        const Bitmap ra = withoutBar(a);
        const Bitmap rb = withoutBar(b);
        std::set<qint64> rows;
        for (qint64 r = 0; r < ra.height(); ++r) {
            if (RowMetrics::meanAbsoluteDifference(ra.row(r), rb.row(r)) <= 2.0) {
                // The first usable pair proposes rows; later ones can only remove some of them,
                // which is also why an empty set ends the search.
                if (used == 0 || fixedRows.contains(r)) {
                    rows.insert(r);
                }
            }
        }
        fixedRows = std::move(rows);
        ++used;
        if (fixedRows.empty()) {
            break;
        }
    }
    if (!fixedRows.empty()) {
        message([&] { return QStringLiteral("endpoint repeat question skips %1 rows the run proved fixed").arg(fixedRows.size()); });
    }
    std::vector<std::optional<qint64>> claimed;
    claimed.reserve(m_pairs.size());
    for (std::size_t i = 0; i < m_pairs.size(); ++i) {
        const auto pixels = m_pairs[i].externalClaim.claimedPixels();
        // Claims are passed on only where no shift was measured, so a measured pair is represented
        // by its measurement alone.
        claimed.push_back(!m_measured[i] && pixels && *pixels > 0 ? pixels : std::nullopt);
    }
    // Limits the repeat question to shifts that one scroll could plausibly deliver, so a repeat
    // further apart does not cast doubt on the end.
    const qint64 bound = ScrollingCaptureCoordinator::deliverableShiftBound(challengePixels, m_measured, claimed,
                                                                            m_settings.pixelsPerScrollUnit);
    message([&] { return QStringLiteral("endpoint repeat questions bounded by %1 pixels of deliverable shift").arg(bound); });
    const ScrollDeadlineToken* deadline = m_settings.stitchDeadline.get();
    using Repeat = ScrollingCaptureCoordinator::RepeatTestResult;
    // Still pixels prove nothing if the frame repeats within reach: content with a period of 40
    // rows looks the same after moving by 40. The fixed rows are left out because they would not
    // have moved with the content.
    const Repeat first = ScrollingCaptureCoordinator::repeatPeriod(endpointRest, fixedRows, 8, 1, 2.0, bound, deadline);
    const auto cutShort = [&] {
        message([] { return QStringLiteral("endpoint repeat question cut short by the deadline; unknown is not corroboration"); });
        return Endpoint::inconclusive();
    };
    if (first.kind == Repeat::Kind::period) {
        message([&] {
            return QStringLiteral("the endpoint frame repeats itself every %1 rows within the stitch tolerance, so "
                                  "frames matching within that tolerance prove no movement")
                .arg(first.period);
        });
        return Endpoint::pixelsCannotTell(first.period);
    }
    if (first.kind == Repeat::Kind::interrupted) {
        return cutShort();
    }
    // Asked a second time without the band where chrome may have appeared at the end. Such rows
    // can break up a repeating pattern and make the frame look unique although the content under
    // them repeats.
    const auto band = ScrollingCaptureCoordinator::freshChromeBand(m_settings.direction, endpointFrame.height());
    if (!band) {
        return Endpoint::corroborated();
    }
    std::set<qint64> skipping = fixedRows;
    for (qint64 r = band->lower(); r < band->upper(); ++r) {
        skipping.insert(r);
    }
    const Repeat second = ScrollingCaptureCoordinator::repeatPeriod(endpointRest, skipping, 8, 1, 2.0, bound, deadline);
    if (second.kind == Repeat::Kind::period) {
        message([&] {
            return QStringLiteral("the endpoint frame repeats itself every %1 rows once its fresh-chrome band is set "
                                  "aside - chrome that renders at the end of the document cannot vouch for the "
                                  "content it covers")
                .arg(second.period);
        });
        return Endpoint::pixelsCannotTell(second.period);
    }
    if (second.kind == Repeat::Kind::interrupted) {
        return cutShort();
    }
    return Endpoint::corroborated();
}

qint64 ScrollingCaptureRun::captureOrder(qint64 position) const
{
    // Pairs count one fewer than frames; going up, the first pair in document order was captured last.
    return ScrollingCaptureCoordinator::captureOrderIndex(position, static_cast<qint64>(m_frames.size()) - 1,
                                                          m_settings.direction == ScrollDirection::up);
}

// Tries to stitch all kept frames, then without the first one, then without the first two, and
// returns the first attempt that succeeds. It throws when none does, after a cancellation or
// deadline has ended the attempts early, if there was one.
ScrollingCaptureRun::Stitched ScrollingCaptureRun::stitchAttempts()
{
    checkParallel();
    // From here on the lists run from the top of the document down. Each of them has to be
    // reversed, or pair i would stop joining frames i and i + 1; messages go through captureOrder
    // to name the pair as it was captured.
    if (m_settings.direction == ScrollDirection::up) {
        reverseAll(m_frames);
        reverseAll(m_samples);
        reverseAll(m_recorded);
        reverseAll(m_estimated);
        reverseAll(m_measured);
        reverseAll(m_predictions);
        reverseAll(m_pairs);
        reverseAll(m_rivals);
        reverseAll(m_stillness);
    }
    const std::size_t pairCount = m_pairs.size();
    std::vector<std::optional<qint64>> claimedShifts(pairCount);
    std::vector<bool> trusted(pairCount, false);
    // Works out a shift and a trust flag for each pair. A measurement is taken first, but an exact
    // claim close to it replaces it: 598 measured with an exact claim of 600 becomes 600, provided
    // 2 pixels lie within the tolerance. An unmeasured pair takes any positive claim.
    for (std::size_t p = 0; p < pairCount; ++p) {
        const auto* claimed = std::get_if<Claim::Claimed>(&m_pairs[p].externalClaim.value());
        const auto& m = m_measured[p];
        if (m) {
            claimedShifts[p] = m;
            if (claimed && claimed->exact && claimed->pixels > 0 && *m != 0
                && std::abs(*m - claimed->pixels) <= ScrollPositionSample::shiftTolerance(claimed->pixels)) {
                claimedShifts[p] = claimed->pixels;
            }
        } else if (claimed && claimed->pixels > 0) {
            claimedShifts[p] = claimed->pixels;
        }
        // Trust needs an exact, positive claim that lies near the chosen shift. An inexact claim
        // can supply the shift but stays untrusted.
        trusted[p] = claimedShifts[p] && *claimedShifts[p] != 0 && claimed && claimed->exact && claimed->pixels > 0
            && std::abs(*claimedShifts[p] - claimed->pixels) <= ScrollPositionSample::shiftTolerance(claimed->pixels);
    }
    if (m_settings.onStitchingStarted) {
        m_settings.onStitchingStarted();
    }
    if (!m_userEnded && readUserEnd()) {
        message([] { return QStringLiteral("user end requested during the endpoint challenge"); });
        m_userEnded = true;
        m_endReached = true;
        m_stalled = false;
    }
    const auto count = static_cast<qint64>(m_frames.size());
    // At most two leading frames are given up, and at least two have to remain: 3 frames allow one
    // drop, 2 allow none. A single frame is stitched as it is.
    const qint64 lastDrop = std::min<qint64>(2, std::max<qint64>(0, count - 2));
    const ScrollDeadlineToken* deadline = m_settings.stitchDeadline.get();
    const auto from = [](const auto& list, qint64 d) {
        return std::remove_cvref_t<decltype(list)>(list.begin() + d, list.end());
    };

    for (qint64 d = 0; d <= lastDrop; ++d) {
        // The attempt's frames share the kept frames' pixels; only cut frames get rows of their own.
        const std::vector<Bitmap> frames = from(m_frames, d);
        // Detected anew in each attempt, because leaving out a leading frame can change which rows
        // are common to the rest.
        const CropInsets insets = StaticRegionDetector::detect(frames, 2.0);
        std::vector<Bitmap> cut;
        cut.reserve(frames.size());
        for (const Bitmap& frame : frames) {
            // Views of the kept frames: the cut adds no pixels of its own.
            cut.push_back(frame.sharedRows(insets.top, frame.height() - insets.bottom));
        }
        const auto anchors = from(m_recorded, std::min<qint64>(d, static_cast<qint64>(pairCount)));
        const auto pairsFrom = std::min<qint64>(d, static_cast<qint64>(pairCount));
        if (m_settings.diagnostics) {
            m_settings.diagnostics(ScrollingCaptureDiagnostic{ScrollingCaptureDiagnostic::Insets{insets, d}});
            // Measures the overlaps for the diagnostics receiver alone; the results do not enter
            // the seams.
            for (std::size_t p = 0; p + 1 < cut.size(); ++p) {
                Stitcher::OverlapRequest request;
                request.anchor = anchors[p];
                request.deadline = deadline;
                const auto verdict = Stitcher::measureOverlap(cut[p], cut[p + 1], request);
                m_settings.diagnostics(ScrollingCaptureDiagnostic{ScrollingCaptureDiagnostic::PairVerdict{
                    captureOrder(d + static_cast<qint64>(p)), verdict.alignedShift()}});
            }
        }
        // Belongs to one attempt, so a failed one leaves no seams behind. The rivals in
        // m_runRivals do carry over, stored under the pair's index in the full list (d + p), which
        // stays the same from one attempt to the next.
        std::vector<SeamOutcome> seams;
        qint64 estimatedSplices = 0;
        std::map<qint64, RivalPair> attemptRivals = m_runRivals;
        std::set<qint64> stillPairs;
        for (qint64 p = 0; p + 1 < static_cast<qint64>(cut.size()); ++p) {
            if (m_stillness[static_cast<std::size_t>(d + p)] != Stillness::moving) {
                stillPairs.insert(p);
            }
        }
        const auto evidenceFree = ScrollingCaptureCoordinator::evidenceFreeStillPairs(
            0, static_cast<qint64>(cut.size()) - 1, d, m_stillness, m_pairs, m_rivals);
        // An ambiguity reported by a stitch attempt is preferred to one recorded during the
        // capture, of which only the first is used.
        const auto rivalsOf = [&](qint64 p) -> std::optional<RivalPair> {
            const qint64 i = d + p;
            if (const auto found = attemptRivals.find(i); found != attemptRivals.end()) {
                return found->second;
            }
            const auto& onRecord = m_rivals[static_cast<std::size_t>(i)];
            return onRecord.empty() ? std::nullopt : std::optional(onRecord.front());
        };

        Stitcher::StitchRequest request;
        request.minimumOverlapRows = 24;
        request.anchors = anchors;
        request.estimatedShifts = from(m_estimated, pairsFrom);
        request.claimedShifts = from(claimedShifts, pairsFrom);
        request.trustedClaims = from(trusted, pairsFrom);
        request.pixelTolerance = 2.0;
        request.deadline = deadline;
        request.stillPairs = stillPairs;
        request.cancellation = m_cancellation;
        // The fixed bands were cut from every frame and go back on once: the top one from the
        // first frame, the bottom one from the last.
        if (insets.top >= 1) {
            request.above = frames.front().sharedRows(0, insets.top);
        }
        if (insets.bottom >= 1) {
            const Bitmap& last = frames.back();
            request.below = last.sharedRows(last.height() - insets.bottom, last.height());
        }
        // Each of the next three callbacks appends exactly one seam. finish() matches seam i to
        // pair d + i, so this relies on one such call per pair, made in order.
        request.onSpliced = [&](qint64 p, qint64 s) {
            const qint64 n = captureOrder(d + p);
            if (const auto rival = rivalsOf(p)) {
                seams.push_back(SeamOutcome::ambiguousSplice(s, rival->first, rival->second));
                ++estimatedSplices;
                message([&] {
                    return QStringLiteral("pair %1 aliased between %2 and %3; spliced at estimated %4")
                        .arg(n)
                        .arg(rival->first)
                        .arg(rival->second)
                        .arg(s);
                });
            } else if (std::find(evidenceFree.begin(), evidenceFree.end(), p) != evidenceFree.end()) {
                // A still pair without evidence against it is joined at zero and counts as proven.
                // It is therefore left out of estimatedSplices, which would lower the integrity.
                seams.push_back(SeamOutcome::stillnessZero());
                message([&] { return QStringLiteral("pair %1 still, evidenced zero seam").arg(n); });
            } else {
                seams.push_back(SeamOutcome::splice(s));
                ++estimatedSplices;
                message([&] { return QStringLiteral("pair %1 spliced at estimated %2").arg(n).arg(s); });
            }
        };
        request.onMeasured = [&](qint64 p, qint64 s) {
            const qint64 n = captureOrder(d + p);
            const auto rival = rivalsOf(p);
            if (!rival) {
                seams.push_back(SeamOutcome::verifiedShift(s));
            } else if (ScrollingCaptureCoordinator::claimProvesUniqueness(d + p, 0, s, *rival, m_pairs)) {
                seams.push_back(SeamOutcome::claimResolvedShift(s, rival->first, rival->second));
                message([&] {
                    return QStringLiteral("pair %1 accepted %2; its rivals %3 and %4 lie outside the exact claim's window")
                        .arg(n)
                        .arg(s)
                        .arg(rival->first)
                        .arg(rival->second);
                });
            } else {
                seams.push_back(SeamOutcome::aliasedShift(s, rival->first, rival->second));
                message([&] {
                    return QStringLiteral("pair %1 accepted %2 but its measurement aliased between %3 and %4")
                        .arg(n)
                        .arg(s)
                        .arg(rival->first)
                        .arg(rival->second);
                });
            }
        };
        request.onClaimResolved = [&](qint64 p, qint64 s) {
            const auto rival = rivalsOf(p);
            if (!rival) {
                // With no rivals on record there was nothing for the claim to decide, so the seam
                // counts as verified like any other match.
                seams.push_back(SeamOutcome::verifiedShift(s));
                return;
            }
            seams.push_back(SeamOutcome::claimResolvedShift(s, rival->first, rival->second));
            message([&] {
                return QStringLiteral("pair %1 aliased between %2 and %3; the exact claim resolves it at %4")
                    .arg(captureOrder(d + p))
                    .arg(rival->first)
                    .arg(rival->second)
                    .arg(s);
            });
        };
        // Adds no seam. It only notes the rivals so that the callback that later joins this pair
        // finds them, here or in a further attempt.
        request.onAmbiguous = [&](qint64 p, qint64 anchorShift, qint64 conflictingShift) {
            m_runRivals[d + p] = {anchorShift, conflictingShift};
            attemptRivals[d + p] = {anchorShift, conflictingShift};
        };

        auto image = Stitcher::stitch(cut, request);
        if (image) {
            message([&] { return QStringLiteral("stitch succeeded with drop %1").arg(d); });
            return Stitched{std::move(*image), d, insets, std::move(cut), std::move(seams), estimatedSplices};
        }
        message([&] { return QStringLiteral("stitch failed with drop %1").arg(d); });
        // Another attempt would run into the same deadline or cancellation, so the loop ends here.
        if ((deadline && deadline->interrupt()) || m_cancellation.stop_requested()) {
            break;
        }
    }
    // Cancellation is checked first and so wins when the deadline has passed as well.
    throwIfCancelled(m_cancellation);
    if (deadline && deadline->interrupt()) {
        message([] { return QStringLiteral("stitch deadline tripped"); });
        throw ScrollingCaptureFailure(ScrollingCaptureError::stitchTimedOut);
    }
    message([] { return QStringLiteral("all stitch attempts failed"); });
    throw ScrollingCaptureFailure(ScrollingCaptureError::stitchFailed);
}

// Turns the stitched image and the collected evidence into the result. The steps build on each
// other: seams are downgraded where the claim or a wider scan speaks against them, pair records
// are completed from the final seams, the ledger is filled, and only then are coverage, reasons
// and termination read from it.
ScrollingCaptureResult ScrollingCaptureRun::finish(Stitched stitched)
{
    using Kind = SeamOutcome::Kind;
    using Reason = ScrollingCaptureIntegrityReason;
    const qint64 d = stitched.drop;
    auto& seams = stitched.seams;
    const auto seamCount = static_cast<qint64>(seams.size());
    const auto pairAt = [&](qint64 i) -> const PairRecord* {
        // Seams count from the first frame used and m_pairs from the first one kept, so they
        // differ by the number of dropped frames: after one drop, seam 0 belongs to pair 1.
        const qint64 k = d + i;
        return k >= 0 && k < static_cast<qint64>(m_pairs.size()) ? &m_pairs[static_cast<std::size_t>(k)] : nullptr;
    };

    // Seams matched at a shift the claim contradicts are no proof.
    for (qint64 i = 0; i < seamCount; ++i) {
        auto& seam = seams[static_cast<std::size_t>(i)];
        const PairRecord* record = pairAt(i);
        if (!record || (seam.kind() != Kind::verifiedShift && seam.kind() != Kind::stillnessZero)) {
            continue;
        }
        if (const auto* claimed = std::get_if<Claim::Claimed>(&record->externalClaim.value())) {
            const qint64 s = seam.shift();
            // The agreement may be unknown, and comparing with false leaves such a seam as it is.
            // A contradicted one is no longer proven and later shows up as a coverage defect.
            if (ScrollingCaptureCoordinator::claimAgreement(claimed->pixels, s, claimed->exact) == false) {
                seam = SeamOutcome::contradictedShift(s, claimed->pixels);
                message([&] {
                    return QStringLiteral("pair %1 matched at %2 while the scroller claimed %3; the match is not proof")
                        .arg(captureOrder(d + i))
                        .arg(s)
                        .arg(claimed->pixels);
                });
            }
        }
    }

    // Seams whose claim agrees are tested for uniqueness by a wider scan.
    std::vector<std::pair<qint64, qint64>> candidates;
    for (qint64 i = 0; i < seamCount; ++i) {
        const auto& seam = seams[static_cast<std::size_t>(i)];
        const PairRecord* record = pairAt(i);
        if (!record
            || (seam.kind() != Kind::verifiedShift && seam.kind() != Kind::claimResolvedShift
                && seam.kind() != Kind::stillnessZero)) {
            continue;
        }
        if (const auto* claimed = std::get_if<Claim::Claimed>(&record->externalClaim.value())) {
            // Seams just marked as contradicted cannot get here, and an unknown agreement does not
            // qualify. Only a match the claim supports is worth testing for a second match
            // elsewhere.
            if (ScrollingCaptureCoordinator::claimAgreement(claimed->pixels, seam.shift(), claimed->exact) == true) {
                candidates.emplace_back(i, seam.shift());
            }
        }
    }
    // Leaves out the pairs of dropped frames, so that an index into this list is also the seam
    // index that the findings and completePairRecord use.
    const std::vector<PairRecord> attemptPairs(m_pairs.begin() + std::min<qint64>(d, static_cast<qint64>(m_pairs.size())),
                                               m_pairs.end());
    std::vector<std::optional<qint64>> attemptMeasured;
    attemptMeasured.reserve(attemptPairs.size());
    for (const auto& record : attemptPairs) {
        attemptMeasured.push_back(record.measuredShift);
    }
    std::map<qint64, ClaimUniquenessFinding> findings;
    if (!candidates.empty()) {
        const bool reversed = m_settings.direction == ScrollDirection::up;
        const auto& cut = stitched.cutFrames;
        const std::stop_token cancellation = m_cancellation;
        findings = m_coordinator.claimUniquenessFindings(
            candidates, cut,
            [&](qint64 pair) {
                return ScrollingCaptureCoordinator::provenFixedRows(pair, reversed, cut, attemptMeasured, cancellation);
            },
            ScrollingCaptureCoordinator::deliverableShiftBound(attemptPairs, m_settings.stepPixels,
                                                               m_settings.pixelsPerScrollUnit),
            m_cancellation);
    }
    for (const auto& [i, finding] : findings) {
        if (finding.kind != ClaimUniquenessFinding::Kind::rivals || i < 0 || i >= seamCount) {
            continue;
        }
        auto& seam = seams[static_cast<std::size_t>(i)];
        const qint64 s = seam.shift();
        const qint64 a = finding.anchorShift;
        const qint64 c = finding.conflictingShift;
        const PairRecord* record = pairAt(i);
        // The wider scan found other shifts that match as well. If an exact claim rules them out,
        // the seam is claim-resolved; if not, it becomes aliased, which makes it unproven in the
        // coverage check and ambiguous in the reasons.
        const bool proves = record
            && ScrollingCaptureCoordinator::claimProvesUniqueness(record->externalClaim, s, {RivalPair{a, c}});
        if (proves) {
            // A seam resolved during stitching keeps its first rivals, and only the message
            // mentions the new ones.
            const bool already = seam.kind() == Kind::claimResolvedShift;
            if (!already) {
                seam = SeamOutcome::claimResolvedShift(s, a, c);
            }
            message([&] {
                return QStringLiteral("pair %1 matched its claim at %2; the wider scan's rivals at %3 and %4 %5")
                    .arg(captureOrder(d + i))
                    .arg(s)
                    .arg(a)
                    .arg(c)
                    .arg(already ? QStringLiteral("also lie outside the exact claim's window (the seam keeps the "
                                                  "rivals the capture saw)")
                                 : QStringLiteral("lie outside the exact claim's window"));
            });
        } else {
            seam = SeamOutcome::aliasedShift(s, a, c);
            message([&] {
                return QStringLiteral("pair %1 matched its claim at %2, but a wider scan found rivals at %3 and %4")
                    .arg(captureOrder(d + i))
                    .arg(s)
                    .arg(a)
                    .arg(c);
            });
        }
    }

    ScrollingCaptureLedger ledger;
    // Must follow both passes above, because the agreement and uniqueness stored here depend on
    // the final kind of each seam.
    for (std::size_t i = 0; i < attemptPairs.size(); ++i) {
        ledger.pairs.push_back(
            ScrollingCaptureCoordinator::completePairRecord(static_cast<qint64>(i), attemptPairs[i], findings, seams));
    }

    // Where each kept frame is believed to begin, and on what evidence.
    std::vector<qint64> positions{0};
    std::vector<ScrollingCaptureLedger::ShiftBasis> bases{ScrollingCaptureLedger::ShiftBasis::measured};
    for (const auto& record : m_pairs) {
        // Runs over all kept pairs, dropped frames included. A measured 600 followed by an
        // unmeasured pair estimated at 450 gives starts of 0, 600 and 1050.
        positions.push_back(positions.back() + record.measuredShift.value_or(record.estimatedShift.value_or(0)));
        bases.push_back(std::max(bases.back(), record.basis));
    }
    for (std::size_t j = 0; j < stitched.cutFrames.size(); ++j) {
        // After one dropped frame the image begins at the second position, say 600. verifyCoverage
        // then reports rows 0 to 600 as a gap, which leads to the leadingDrop reason below.
        const std::size_t k = static_cast<std::size_t>(d) + j;
        ledger.frames.push_back({positions[k], bases[k], stitched.cutFrames[j].height()});
    }

    bool droppedTimedOut = false;
    bool droppedRivals = false;
    bool droppedSideChrome = false;
    // Dropped pairs are no longer in the ledger's list, so their timeouts, rivals and uncertain
    // stillness are collected here for the reasons.
    for (qint64 i = 0; i < d && i < static_cast<qint64>(m_pairs.size()); ++i) {
        const auto index = static_cast<std::size_t>(i);
        droppedTimedOut = droppedTimedOut || m_pairs[index].timedOut;
        droppedRivals = droppedRivals || m_runRivals.contains(i) || !m_rivals[index].empty();
        droppedSideChrome = droppedSideChrome || m_stillness[index] == Stillness::sideChromeConfined;
    }

    ledger.settleReplacements = m_settleReplacements;
    ledger.bridgeRemovals = m_bridgeRemovals;
    ledger.trailingDrops = m_trailingDrops;
    ledger.reversed = m_settings.direction == ScrollDirection::up;
    ledger.leadingDrops = d;
    // A drop is harmless to the first frame's position only if nothing suggests hidden movement in
    // the dropped pairs; any such sign makes that position unproven.
    ledger.leadingDropUnresolved = d > 0
        && (droppedTimedOut || droppedRivals || ScrollingCaptureCoordinator::anyClaimedMovement(0, d, m_pairs));
    ledger.cropTop = stitched.insets.top;
    ledger.cropBottom = stitched.insets.bottom;
    ledger.reattachedTopBand = ledger.cropTop >= 1;
    ledger.reattachedBottomBand = ledger.cropBottom >= 1;
    ledger.seams = seams;
    ledger.timedOutScans = ScrollingCaptureCoordinator::timedOutPairs(ledger.pairs);
    ledger.endpoint = m_endpoint;

    const auto verification = ledger.verifyCoverage();
    const bool boundary = m_endReached && !m_userEnded;
    std::vector<Reason> reasons;
    // Skips a reason already listed, since ambiguousSeam can come from a seam as well as from a
    // dropped pair.
    const auto add = [&](bool condition, Reason reason) {
        if (condition && std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
            reasons.push_back(reason);
        }
    };
    // Also true when there are no pairs, so a run that ends with a single frame is best effort
    // rather than verified.
    add(!ledger.everyPairAgreesWithClaim(), Reason::noExternalEvidence);
    add(ledger.somePairDisagreesWithClaim(), Reason::externalClaimContradicted);
    add(ledger.someContradictionUnsupported(), Reason::contradictedSeamUnsupported);
    // Doubts about the end matter only where the run says it reached it, and not when the user
    // ended the capture.
    add(boundary && !ledger.endpoint.isCorroborated(), Reason::uncorroboratedBoundary);
    add(std::any_of(ledger.pairs.begin(), ledger.pairs.end(),
                    [](const PairRecord& record) {
                        return record.agreesWithClaim == true && !record.claimUniquenessProven;
                    }),
        Reason::claimUniquenessUnproven);
    add(stitched.estimatedSplices > 0, Reason::estimatedSplicePresent);
    add(ledger.someSeamAmbiguous(), Reason::ambiguousSeam);
    add(boundary && m_recoveredScale && !m_ratioConfirmed, Reason::unvalidatedEndEvidence);
    add(d >= 1 && !verification.startIsProven(), Reason::leadingDrop);
    add(droppedRivals, Reason::ambiguousSeam);
    add(droppedTimedOut || ledger.timedOutScans > 0, Reason::timedOutScan);
    add(droppedSideChrome, Reason::heuristicZeroDropped);

    const bool clean = verification.gaps.empty() && verification.defects.empty();
    const ScrollingCaptureCoverage coverage(clean ? ScrollingCaptureCoverage::Confidence::verified
                                                  : ScrollingCaptureCoverage::Confidence::unverified,
                                            verification.span, verification.gaps);
    // Coverage defects alone rule out verified integrity, so best effort can occur here with an
    // empty list of reasons.
    const ScrollingCaptureIntegrity integrity = reasons.empty() && verification.defects.empty()
        ? ScrollingCaptureIntegrity::verified()
        : ScrollingCaptureIntegrity::bestEffort(reasons);
    // The order settles overlapping flags. A user end also sets m_endReached and must be tested
    // first, and a reached end outranks a stall. With none of these set, a last pair that still
    // moved means that the limit cut the capture off.
    const ScrollingCaptureTermination termination = m_userEnded ? ScrollingCaptureTermination::user
        : m_endReached                                          ? ScrollingCaptureTermination::boundary
        : m_stalled                                             ? ScrollingCaptureTermination::stopped
        : m_lastPairMoved                                       ? ScrollingCaptureTermination::limit
                                                                : ScrollingCaptureTermination::stopped;
    return ScrollingCaptureResult{std::move(stitched.image), ScrollingCaptureOutcome{termination, integrity, coverage},
                                  std::move(ledger), m_nothingBeyondStart && !m_userEnded};
}

} // namespace KestruneKit

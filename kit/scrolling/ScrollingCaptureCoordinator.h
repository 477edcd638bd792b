#pragma once

#include "kit/image/Bitmap.h"
#include "kit/scrolling/RivalBox.h"
#include "kit/scrolling/OverlapVerdict.h"
#include "kit/scrolling/RowRange.h"
#include "kit/scrolling/ScrollDeadlineToken.h"
#include "kit/scrolling/ScrollPositionSample.h"
#include "kit/scrolling/ScrollingCaptureLabel.h"
#include "kit/scrolling/ScrollingCaptureLedger.h"
#include "kit/scrolling/ScrollingCaptureOutcome.h"
#include "kit/scrolling/StaticRegionDetector.h"
#include "kit/scrolling/Stitcher.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <variant>
#include <vector>

namespace KestruneKit {

// Where a scrolling capture's frames come from. captureFrame blocks until the frame is there and
// throws its own error on failure; it should return soon after the token asks it to stop, and
// may be called while an earlier, abandoned call is still running.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual Bitmap captureFrame(std::stop_token cancellation) = 0;
};

// What scrolls the target. scroll blocks until the scroll is delivered and the content has
// settled, and throws its own error on failure. `units` counts the scroller's own scroll units.
class Scroller {
public:
    virtual ~Scroller() = default;
    virtual void scroll(qint64 units, ScrollDirection direction, std::stop_token cancellation) = 0;
};

// How far a run has got.
struct ScrollProgress {
    qint64 pageIndex = 0; // frames the run holds
    std::optional<qint64> estimatedTotalPages;
    qint64 stitchedPixelHeight = 0;
    friend bool operator==(const ScrollProgress&, const ScrollProgress&) = default;
};

// The ways a run fails for the user, and the two ways a caller's request is refused before any
// scrolling: a scroll scale that is not a positive finite number, and a second run of one
// coordinator.
enum class ScrollingCaptureError { stitchFailed, captureTimedOut, stitchTimedOut, invalidScrollScale, alreadyRun };

// The user-facing text of the error.
QString localizedDescription(ScrollingCaptureError error);

// A ScrollingCaptureError thrown out of the engine's blocking operations.
class ScrollingCaptureFailure : public std::exception {
public:
    explicit ScrollingCaptureFailure(ScrollingCaptureError error);
    ScrollingCaptureError error() const { return m_error; }
    const char* what() const noexcept override { return m_text.constData(); }

private:
    ScrollingCaptureError m_error;
    QByteArray m_text;
};

// The tall image with what is known about it.
struct ScrollingCaptureResult {
    Bitmap image;
    ScrollingCaptureOutcome outcome;
    ScrollingCaptureLedger ledger;
    bool nothingBeyondStart = false;

    qint64 frameCount() const { return static_cast<qint64>(ledger.frames.size()) + ledger.leadingDrops; }
    bool isComplete() const { return !outcome.label().isPartial(); }
    std::optional<ScrollingCapturePartialCause> partialCause() const { return outcome.label().partialCause(); }
    bool endedByUser() const { return outcome.termination == ScrollingCaptureTermination::user; }
    qint64 leadingDrops() const { return ledger.leadingDrops; }
    qint64 splicedSeamCount() const { return ledger.splicedSeamCount(); }

    friend bool operator==(const ScrollingCaptureResult&, const ScrollingCaptureResult&) = default;
};

// One entry of a run's developer trace.
struct ScrollingCaptureDiagnostic {
    struct CapturedFrame {
        qint64 index;
        Bitmap frame;
    };
    struct SettleRecapture {
        qint64 index;
        Bitmap frame;
        bool superseded;
    };
    struct PairVerdict {
        qint64 previousIndex;
        std::optional<qint64> shift;
    };
    struct Insets {
        CropInsets insets;
        qint64 dropAttempt;
    };
    struct Message {
        QString text;
    };
    std::variant<CapturedFrame, SettleRecapture, PairVerdict, Insets, Message> value;
};

// Drives one scrolling capture: scrolls the target step by step, captures and measures frame
// pairs, and composes the tall image. The operations that take no coordinator state are static.
class ScrollingCaptureCoordinator {
public:
    struct Settings {
        ScrollDirection direction = ScrollDirection::down;
        qint64 stepPixels = 400; // upper bound of one commanded scroll, in scroll units
        qint64 maxFrames = 80;
        double pixelsPerScrollUnit = 1.0;
        std::chrono::nanoseconds captureTimeout = std::chrono::seconds(20);
        std::function<void(const ScrollingCaptureDiagnostic&)> diagnostics;
        std::function<void(const ScrollProgress&)> onProgress;
        std::function<void()> onStitchingStarted;
        std::function<void()> onEndpointPhaseStarted;
        std::function<std::optional<qint64>(std::stop_token)> pageEstimator;
        std::function<std::optional<ScrollPositionSample>(std::stop_token)> positionProbe;
        std::shared_ptr<ScrollDeadlineToken> stitchDeadline;
    };

    // Stores everything unchanged; validates nothing.
    ScrollingCaptureCoordinator(std::shared_ptr<FrameSource> source, std::shared_ptr<Scroller> scroller,
                                Settings settings);

    const Settings& settings() const { return m_settings; }

    // Scrolls the target step by step, measures every frame pair, challenges the end it finds and
    // composes the tall image. Throws the source's or the scroller's own error, a
    // ScrollingCaptureFailure, or CancellationError when the caller's token is stopped. Runs once:
    // a second call, or a pixelsPerScrollUnit that is not a positive finite number, throws a
    // ScrollingCaptureFailure before anything is scrolled.
    ScrollingCaptureResult run(const std::stop_token& cancellation = {}) const;

    // The most captures and commanded pixels one run may spend.
    static qint64 captureBudget(qint64 maxFrames);
    static qint64 pixelBudget(qint64 maxFrames, qint64 referenceHeight);

    // Tells onProgress how far the run has got; computes nothing without a listener.
    void reportProgress(qint64 referenceHeight, const std::vector<std::optional<qint64>>& measuredShifts,
                        const std::vector<std::optional<qint64>>& estimatedShifts, qint64 keptFrames,
                        std::optional<qint64> pageEstimate) const;

    // The shift the probe's two readings claim, with the claim as the ledger records it.
    struct PositionClaim {
        std::optional<qint64> shift;
        ScrollingCaptureLedger::ExternalClaim claim = ScrollingCaptureLedger::ExternalClaim::notConsulted();
    };
    PositionClaim positionClaim(const std::optional<ScrollPositionSample>& from,
                                const std::optional<ScrollPositionSample>& to, qint64 referenceHeight) const;

    // What the committed pairs were expected to move beyond what they measured (may be negative).
    static qint64 undeliveredPixels(const std::vector<qint64>& predictions,
                                    const std::vector<std::optional<qint64>>& measured);
    // The pair's record as the finished run ships it.
    static ScrollingCaptureLedger::PairRecord completePairRecord(
        qint64 index, const ScrollingCaptureLedger::PairRecord& preliminary,
        const std::map<qint64, ClaimUniquenessFinding>& findings,
        const std::vector<ScrollingCaptureLedger::SeamOutcome>& seams);
    static qint64 timedOutPairs(const std::vector<ScrollingCaptureLedger::PairRecord>& pairs);

    // Asks the run to end at its next check; callable from any thread, also before the run.
    void requestUserEnd();
    bool userEndRequested() const;

    // One frame from the source, or the source's own error, unless the capture time-out passes
    // first (ScrollingCaptureFailure with captureTimedOut) or the caller is cancelled first
    // (CancellationError). A source that hangs is abandoned on its own thread; whatever it
    // delivers later is dropped.
    Bitmap captureFrameWithWatchdog(const std::stop_token& cancellation = {}) const;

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

    // --- Pair stillness ---

    // What changed between two frames that gave no shift.
    enum class PairStillness { identical, chromeConfined, sideChromeConfined, moving };

    static PairStillness classifyStillness(const Bitmap& earlier, const Bitmap& later);
    // Whether the later frame shows the window as the earlier one did: the same bytes, or a
    // change within the stillness tolerance or confined to the side columns. Windows with overlay
    // scroll bars show their indicator at every turn of the wheel and fade it out a second or two
    // later, also when nothing moved: byte identity alone would never see the end of such a
    // document, and the run would scroll on against it until its budget ran out.
    static bool standsStill(const Bitmap& earlier, const Bitmap& later);
    // The rows where fresh chrome is expected when scrolling in that direction.
    static std::optional<RowRange> freshChromeBand(ScrollDirection direction, qint64 height);

    // --- Claims and bounds ---

    // Whether a measured shift agrees with an expected one; none when either is missing.
    static std::optional<bool> claimAgreement(std::optional<qint64> expected, std::optional<qint64> measured,
                                              bool exact);
    static std::optional<bool> claimAgreement(const ScrollingCaptureLedger::ExternalClaim& claim,
                                              std::optional<qint64> measured);

    // An exact claim proves the shift unique when no rival distinct from it lies in its window.
    static bool claimProvesUniqueness(const ScrollingCaptureLedger::ExternalClaim& claim, qint64 shift,
                                      const std::vector<RivalPair>& rivals);
    static bool claimProvesUniqueness(qint64 pairIndex, qint64 offset, qint64 shift, const RivalPair& rival,
                                      const std::vector<ScrollingCaptureLedger::PairRecord>& pairs);

    // Twice the largest shift the run could have delivered.
    static qint64 deliverableShiftBound(qint64 commanded, const std::vector<std::optional<qint64>>& shifts,
                                        const std::vector<std::optional<qint64>>& claims, double factor);
    static qint64 deliverableShiftBound(const std::vector<ScrollingCaptureLedger::PairRecord>& pairs,
                                        qint64 commanded, double factor);

    // Positions i in [from, to) whose pair offset + i is still and carries no evidence of motion.
    static std::vector<qint64> evidenceFreeStillPairs(qint64 from, qint64 to, qint64 offset,
                                                      const std::vector<PairStillness>& stillness,
                                                      const std::vector<ScrollingCaptureLedger::PairRecord>& pairs,
                                                      const std::vector<std::vector<RivalPair>>& rivals);
    static bool anyClaimedMovement(qint64 from, qint64 to, const std::vector<ScrollingCaptureLedger::PairRecord>& pairs);
    // Between top-to-bottom and capture order: reversed runs count from the other end.
    static qint64 captureOrderIndex(qint64 position, qint64 count, bool reversed);

    // --- Pair measurement ---

    // What measuring one step's pair found.
    struct PairMeasurement {
        std::optional<qint64> shift;
        bool viaFallback = false; // from the lower-range fallback, not a first-pair recovery
        bool firstPairRecovery = false; // the first pair's fallback, at most four commanded steps
        ScrollingCaptureLedger::DisplacementHypothesis hypothesis = ScrollingCaptureLedger::DisplacementHypothesis::none;
        bool interrupted = false;
        bool silentOnTheEnd = false; // an agreeing claim outside or short of the commanded step
        std::vector<RivalPair> unresolvedRivals;

        friend bool operator==(const PairMeasurement&, const PairMeasurement&) = default;
    };

    // The overlap search of a pair oriented by the run's direction (going up, the later frame is
    // searched first), with the engine's fixed tolerances. Every fitting candidate goes to the box.
    OverlapVerdict measurePair(const Bitmap& previous, const Bitmap& next, std::optional<qint64> anchor,
                               std::optional<qint64> radius, std::optional<RowRange> range, RivalBox* rivals,
                               const std::stop_token& cancellation = {}) const;

    // One step's pair in up to three searches, the narrowest hypothesis first: around the
    // position claim, around the commanded step, then the lower range from zero. Rivals left by
    // ambiguous searches are re-checked against the shift finally measured.
    PairMeasurement measurePairWithRecovery(const Bitmap& previous, const Bitmap& next, qint64 commandedShift,
                                            qint64 commandedTolerance, qint64 referenceHeight, bool isFirstPair,
                                            std::optional<qint64> claimedPixels, bool claimExact, RivalBox& rivals,
                                            qint64 pairIndex, const std::stop_token& cancellation = {}) const;

    // The rivals that still stand against the shift once each is measured again over the span
    // between it and the shift; all of them when the capture time-out passes first.
    std::vector<RivalPair> reconcileRivals(const std::vector<RivalPair>& rivals, qint64 shift, const Bitmap& previous,
                                           const Bitmap& current, const std::stop_token& cancellation = {}) const;

    // The step's pair measurement raced against the capture time-out; a late or interrupted one
    // comes back without a shift, carrying the rivals gathered so far.
    PairMeasurement measurePairWithTimeout(const Bitmap& previous, const Bitmap& next, qint64 commandedShift,
                                           qint64 commandedTolerance, qint64 referenceHeight, bool isFirstPair,
                                           std::optional<qint64> claimedPixels, bool claimExact, qint64 pairIndex,
                                           const std::stop_token& cancellation = {}) const;
    // The shift across a suspect middle frame, within radius of the anchor, or none.
    std::optional<qint64> measureBridge(const Bitmap& from, const Bitmap& to, qint64 anchor, qint64 radius,
                                        qint64 pairIndex, const std::stop_token& cancellation = {}) const;


    // --- Claim uniqueness ---

    // Which frame of a pair a crop was cut from.
    enum class CropSide { earlier, later };

    // For each (pair index, agreeing shift), whether the claim singles the shift out, on up to six
    // worker threads raced against the capture time-out. Pairs never started are missing.
    std::map<qint64, ClaimUniquenessFinding> claimUniquenessFindings(
        const std::vector<std::pair<qint64, qint64>>& pairs, const std::vector<Bitmap>& frames,
        const std::function<std::set<qint64>(qint64)>& fixedRows, std::optional<qint64> rivalBound,
        const std::stop_token& cancellation = {}) const;

    // A broad scan of every measurable shift, then a repeat test of the overlap for shifts too
    // large to measure but within the rival bound.
    ClaimUniquenessFinding proveClaimUniqueness(qint64 claimedShift, const Bitmap& earlier, const Bitmap& later,
                                                const std::set<qint64>& fixedRows, std::optional<qint64> rivalBound,
                                                const std::stop_token& cancellation = {}) const;

    // Whether a crop of the overlap repeats itself at a period from smallestPeriod to
    // largestPeriod, judged as a shifted copy of the pair would be.
    RepeatTestResult overlapRepeatPeriod(const Bitmap& crop, const std::set<qint64>& skipping, qint64 referenceHeight,
                                         qint64 largestPeriod, qint64 smallestPeriod, const Stitcher::ChangeMask* changeMask,
                                         qint64 cropOffset, CropSide side, const std::stop_token& cancellation = {}) const;

    // The rows that stayed put on screen while the content moved, over up to four earlier pairs
    // that each moved by at least an eighth of the frame.
    static std::set<qint64> provenFixedRows(qint64 pairIndex, bool reversed, const std::vector<Bitmap>& frames,
                                            const std::vector<std::optional<qint64>>& shifts,
                                            const std::stop_token& cancellation = {});

    // --- The endpoint's repeat test ---

    // Does the frame look the same when shifted against itself by p rows, for some p from
    // minimumPeriod up to maximumPeriod (or height - minimumPeriod)? Rows in `skipping` take no
    // part. A period is proven only by content that has at least minimumTextureSteps texture
    // steps, or by exact copies, so a smooth gradient proves nothing. Gives period 1 when the
    // frame cannot tell movement at all (too few rows taking part, or a uniform frame).
    static RepeatTestResult repeatPeriod(const Bitmap& frame, const std::set<qint64>& skipping, qint64 minimumPeriod,
                                         qint64 minimumTextureSteps, double tolerance,
                                         std::optional<qint64> maximumPeriod, const ScrollDeadlineToken* deadline,
                                         const std::stop_token& cancellation = {});

private:
    friend class ScrollingCaptureRun;

    // Sends a message to the diagnostics callback; the text is built only when there is one.
    void report(const std::function<QString()>& text) const;
    std::vector<RivalPair> recheckRivals(const std::vector<RivalPair>& rivals, qint64 shift, const Bitmap& previous,
                                         const Bitmap& next, const std::stop_token& cancellation) const;

    std::shared_ptr<FrameSource> m_source;
    std::shared_ptr<Scroller> m_scroller;
    Settings m_settings;
    mutable std::mutex m_userEndLock; // held for one read or write of the flag only
    bool m_userEndRequested = false;
    mutable std::atomic<bool> m_runStarted = false;
};

} // namespace KestruneKit

#pragma once

#include "kit/scrolling/ScrollingCaptureCoordinator.h"

#include <map>
#include <optional>
#include <stop_token>
#include <vector>

namespace KestruneKit {

// The working state of one ScrollingCaptureCoordinator::run() and the phases that change it:
// the scrolling loop with its step checks, measured steps and heals, the tail, the endpoint
// challenge, the stitch attempts and the finishing. Lives for one call only.
class ScrollingCaptureRun {
public:
    ScrollingCaptureRun(const ScrollingCaptureCoordinator& coordinator, std::stop_token cancellation);

    ScrollingCaptureResult execute();

private:
    using Claim = ScrollingCaptureLedger::ExternalClaim;
    using PairRecord = ScrollingCaptureLedger::PairRecord;
    using SeamOutcome = ScrollingCaptureLedger::SeamOutcome;
    using Endpoint = ScrollingCaptureLedger::EndpointCorroboration;
    using Stillness = ScrollingCaptureCoordinator::PairStillness;
    using Measurement = ScrollingCaptureCoordinator::PairMeasurement;
    using PositionClaim = ScrollingCaptureCoordinator::PositionClaim;
    using Sample = std::optional<ScrollPositionSample>;

    enum class LoopStop { frameLimit, user, budget, endDetected };

    // What a step hands from its measurement to the commit.
    struct Step {
        qint64 commanded = 0; // C
        qint64 expected = 0; // E
        qint64 tolerance = 0; // T
        PositionClaim claim;
        Sample earlierSample;
        qint64 pairIndex = 0; // N
    };

    // What the successful stitch attempt hands to the finishing.
    struct Stitched {
        Bitmap image;
        qint64 drop = 0;
        CropInsets insets;
        std::vector<Bitmap> cutFrames;
        std::vector<SeamOutcome> seams;
        qint64 estimatedSplices = 0;
    };

    template <typename Text>
    void message(Text&& text) const;
    bool readUserEnd() const;
    Sample probe();
    qint64 commandedPixels(qint64 units) const;

    void start();
    LoopStop scrollingLoop();
    // True when the loop goes on.
    bool stepCheck(const Bitmap& frame);
    void measuredStep(Step step);
    void commitMeasured(const Measurement& measurement, const Claim& claim, std::vector<RivalPair> rivals,
                        const Step& step);
    void settleRetry(const Step& step, const Measurement& first);
    void commitEstimated(const Step& step, const Measurement& first, const Measurement& second);
    void commonEnd(qint64 captures);
    void exitAndTail(LoopStop stop);
    void endpointPhase();
    Endpoint challengeEndpoint();
    Endpoint corroborateEndpoint(const Measurement& measurement, const std::vector<RivalPair>& rivals,
                                 const PositionClaim& claim, const Sample& endpointSample,
                                 const Sample& challengeSample, const Bitmap& endpointFrame,
                                 const Bitmap& challengeFrame, qint64 challengePixels);
    Stitched stitchAttempts();
    ScrollingCaptureResult finish(Stitched stitched);
    qint64 captureOrder(qint64 position) const;
    void checkParallel() const;

    const ScrollingCaptureCoordinator& m_coordinator;
    const ScrollingCaptureCoordinator::Settings& m_settings;
    std::stop_token m_cancellation;

    // Frames and their per-pair lists, parallel at all times.
    qint64 m_referenceHeight = 0;
    qint64 m_stepUnits = 1;
    std::optional<qint64> m_pageEstimate;
    std::vector<Bitmap> m_frames;
    std::vector<Sample> m_samples;
    std::vector<PairRecord> m_pairs;
    std::vector<std::optional<qint64>> m_measured;
    std::vector<std::optional<qint64>> m_estimated;
    std::vector<std::optional<qint64>> m_recorded;
    std::vector<qint64> m_predictions;
    std::vector<Stillness> m_stillness;
    std::vector<std::vector<RivalPair>> m_rivals;
    QStringList m_trailingDrops;

    // Counters.
    qint64 m_captureCount = 1;
    qint64 m_commandedTotal = 0;
    qint64 m_commandedStep = 0;
    qint64 m_sequence = 0;
    qint64 m_settleReplacements = 0;
    qint64 m_bridgeRemovals = 0;

    // Calibration.
    double m_scale = 1.0;
    bool m_calibrated = false;
    qint64 m_lastAccepted = 0;
    bool m_noShiftYet = true;
    bool m_shortStep = false;
    bool m_shortfall = false;
    bool m_recoveredScale = false;
    bool m_ratioConfirmed = false;

    bool m_scrolled = false;
    bool m_retried = false;
    std::optional<qint64> m_terminalClaim;
    bool m_endDetected = false;

    // Loop exit.
    bool m_userEnded = false;
    bool m_endReached = false;
    bool m_stalled = false;
    bool m_budgetExhausted = false;
    bool m_lastPairMoved = false;
    bool m_nothingBeyondStart = false;
    Endpoint m_endpoint = Endpoint::notAttempted();

    std::map<qint64, RivalPair> m_runRivals; // stitch-time ambiguities by pair index
};

} // namespace KestruneKit

// The whole scrolling capture, run by the real coordinator over scripted windows: the image, how
// the run ended, what it can vouch for and what it recorded.
#include "kit/core/Cancellation.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"
#include "kit/scrolling/ScrollingCaptureLabel.h"
#include "tests/kit/scrolling/support/ScriptedScrolling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

using namespace KestruneKit;
using namespace KestruneKit::Testing;
using namespace std::chrono_literals;
using Reason = ScrollingCaptureIntegrityReason;

namespace {

constexpr qint64 frameHeight = 1000;
constexpr qint64 width = 240;

// Builds each height once and shares it between tests. The returned reference outlives the lock:
// map nodes do not move when others are inserted, and the documents are only read afterwards.
const SyntheticDocument& document(qint64 rows)
{
    static std::map<qint64, SyntheticDocument> documents;
    static std::mutex lock;
    const std::lock_guard guard(lock);
    auto found = documents.find(rows);
    if (found == documents.end()) {
        found = documents.emplace(rows, SyntheticDocument(width, {{SyntheticDocument::Band::distinctRows, rows}}, 7)).first;
    }
    return found->second;
}

// A plain window of 1000 rows over a document of distinct rows, scrolled one row per unit.
struct Window {
    // Source, scroller and probe share one ScrollState, so a scroll shows up in the next frame and
    // the next reading. The travel is rows minus 1000, which means rows must be at least 1000.
    explicit Window(qint64 rows, std::optional<ScriptedPositionProbe::Reading> probe = std::nullopt,
                    ScrollDirection direction = ScrollDirection::down)
        : doc(document(rows))
        , state(std::make_shared<ScrollState>())
        , source(std::make_shared<ScriptedFrameSource>(doc, SyntheticDocument::Window{frameHeight}, state))
        , scroller(std::make_shared<ScriptedScroller>(state, rows - frameHeight))
    {
        // An upward run starts at the bottom of the page, the far end of the travel.
        if (direction == ScrollDirection::up) {
            state->offset = rows - frameHeight;
        }
        settings.direction = direction;
        settings.stepPixels = 400;
        settings.maxFrames = 80;
        settings.pixelsPerScrollUnit = 1.0;
        settings.captureTimeout = 5s;
        // The callback holds this, so a Window has to stay where it was built for as long as a
        // coordinator made from its settings runs.
        settings.onProgress = [this](const ScrollProgress& progress) { reports.push_back(progress); };
        if (probe) {
            // The lambda shares ownership of the probe, which would otherwise be gone when the
            // constructor returns. One pixel per point makes its viewport height equal to the
            // frame height in rows.
            auto reader = std::make_shared<ScriptedPositionProbe>(state, rows, frameHeight, 1.0, *probe);
            settings.positionProbe = [reader](std::stop_token token) { return (*reader)(token); };
        }
    }

    // Takes the settings as they stand at the call, so tests adjust them first.
    ScrollingCaptureCoordinator coordinator()
    {
        return ScrollingCaptureCoordinator(source, scroller, settings);
    }

    // Members are initialised in this order, and the source needs the document and the state
    // before it.
    const SyntheticDocument& doc;
    std::shared_ptr<ScrollState> state;
    std::shared_ptr<ScriptedFrameSource> source;
    std::shared_ptr<ScriptedScroller> scroller;
    ScrollingCaptureCoordinator::Settings settings;
    std::vector<ScrollProgress> reports;
};

// Keeps the text messages in the order they were reported and skips the other kinds of diagnostic.
std::vector<QString> messagesOf(const std::vector<ScrollingCaptureDiagnostic>& diagnostics)
{
    std::vector<QString> texts;
    for (const auto& diagnostic : diagnostics) {
        if (const auto* message = std::get_if<ScrollingCaptureDiagnostic::Message>(&diagnostic.value)) {
            texts.push_back(message->text);
        }
    }
    return texts;
}

// Compares whole texts, so a test using it fails on any change of wording.
bool contains(const std::vector<QString>& texts, const QString& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(CaptureRunTest, StepsAndProgressFollowTheFirstFrameAndTheMeasuredScale)
{
    Window window(2000, ScriptedPositionProbe::Reading::exact);
    const auto result = window.coordinator().run();
    // The last number is the height gathered so far: the first frame's 1000 rows, then steps of
    // 125, 400 and 400. That leaves 75 of the 1000 rows of travel, so the fourth step is cut short
    // by the scroller's clamp.
    const std::vector<ScrollProgress> expected{
        {1, std::nullopt, 1000}, {2, std::nullopt, 1125}, {3, std::nullopt, 1525}, {4, std::nullopt, 1925},
        {5, std::nullopt, 2000}};
    EXPECT_EQ(window.reports, expected);
    // Four steps, the one that found the end, and the challenge.
    EXPECT_EQ(window.scroller->scrolls(), 6);
    // The first frame and the four that moved. The two scrolls that moved nothing add no frame.
    EXPECT_EQ(result.frameCount(), 5);
}

// Follows one ideal run from end to end: the image, the verdict on it, the ledger behind the
// verdict and the messages explaining it. The callbacks write to locals by reference, which is
// fine because run() returns before they go out of scope.
TEST(CaptureRunTest, ExactProbeGivesTheDocumentVerifiedToItsCorroboratedEnd)
{
    Window window(2000, ScriptedPositionProbe::Reading::exact);
    std::vector<ScrollingCaptureDiagnostic> diagnostics;
    window.settings.diagnostics = [&](const ScrollingCaptureDiagnostic& d) { diagnostics.push_back(d); };
    int endpointStarts = 0;
    int stitchStarts = 0;
    window.settings.onEndpointPhaseStarted = [&] { ++endpointStarts; };
    window.settings.onStitchingStarted = [&] { ++stitchStarts; };
    const auto result = window.coordinator().run();

    // Each row of this document is unique, so a lost, doubled or displaced row makes the images
    // differ.
    EXPECT_EQ(result.image, window.doc.bitmap());
    EXPECT_EQ(result.outcome.termination, ScrollingCaptureTermination::boundary);
    EXPECT_TRUE(result.outcome.integrity.isVerified()) << result.outcome.integrity.reasons().size();
    EXPECT_EQ(result.outcome.coverage.confidence(), ScrollingCaptureCoverage::Confidence::verified);
    EXPECT_EQ(result.outcome.coverage.span(), RowRange(0, 2000));
    EXPECT_TRUE(result.outcome.coverage.gaps().empty());
    EXPECT_EQ(result.ledger.endpoint, ScrollingCaptureLedger::EndpointCorroboration::corroborated());
    EXPECT_EQ(result.outcome.label().text(), QStringLiteral("verified complete (AX-corroborated)"));
    EXPECT_FALSE(result.nothingBeyondStart);
    EXPECT_EQ(endpointStarts, 1);
    EXPECT_EQ(stitchStarts, 1);

    // The ledger: four measured pairs joined where they were measured, agreeing with their claims.
    const std::vector<qint64> shifts{125, 400, 400, 75};
    // These are assertions that stop the test, because the loop below indexes both lists by the
    // expected count.
    ASSERT_EQ(result.ledger.pairs.size(), shifts.size());
    ASSERT_EQ(result.ledger.seams.size(), shifts.size());
    // Running sum of the shifts: the frames should start at rows 0, 125, 525 and 925. The fifth,
    // at 1000, has no pair after it and is checked behind the loop.
    qint64 start = 0;
    for (std::size_t i = 0; i < shifts.size(); ++i) {
        const auto& pair = result.ledger.pairs[i];
        EXPECT_EQ(pair.measuredShift, shifts[i]) << i;
        EXPECT_EQ(pair.basis, ScrollingCaptureLedger::ShiftBasis::measured) << i;
        EXPECT_EQ(pair.shippedShift, shifts[i]) << i;
        EXPECT_EQ(pair.agreesWithClaim, true) << i;
        EXPECT_TRUE(pair.claimUniquenessProven) << i;
        EXPECT_EQ(result.ledger.seams[i], ScrollingCaptureLedger::SeamOutcome::verifiedShift(shifts[i])) << i;
        EXPECT_EQ(result.ledger.frames[i].believedSourceStart, start) << i;
        start += shifts[i];
    }
    EXPECT_EQ(result.ledger.frames.back().believedSourceStart, 1000);
    EXPECT_EQ(result.ledger.leadingDrops, 0);
    EXPECT_FALSE(result.ledger.reversed);

    const auto texts = messagesOf(diagnostics);
    // The probe saw the short last step coming, so the loop alone does not believe the end; the
    // challenge scroll does.
    EXPECT_TRUE(contains(texts, QStringLiteral("end detected at frame 5, UNCORROBORATED: the last measured pair "
                                               "delivered its full stride, so the scroll stopped rather than the "
                                               "document ending")));
    EXPECT_TRUE(contains(texts, QStringLiteral("endpoint challenge: corroborated")));
    EXPECT_TRUE(contains(texts, QStringLiteral("the scroller is against the end of its travel and a challenge scroll "
                                               "moved nothing: the document ends here")));
    EXPECT_TRUE(contains(texts, QStringLiteral("stitch succeeded with drop 0")));
}

// Two windows are needed because a run moves the shared offset; a second run over the same one
// would start at the end of the page. The count at the end shows that the traced run really
// reported something, without which the comparison would prove nothing.
TEST(CaptureRunTest, ResultIsTheSameWithAndWithoutDiagnostics)
{
    Window quiet(2000, ScriptedPositionProbe::Reading::exact);
    Window traced(2000, ScriptedPositionProbe::Reading::exact);
    int calls = 0;
    traced.settings.diagnostics = [&](const ScrollingCaptureDiagnostic&) { ++calls; };
    EXPECT_EQ(quiet.coordinator().run(), traced.coordinator().run());
    EXPECT_GT(calls, 0);
}

// One way for a run without a probe to end. The image is expected to be the document's first
// imageRows rows, and the reasons must match in order as well as in content.
struct LabelCase {
    qint64 rows;
    qint64 maxFrames;
    ScrollingCaptureTermination termination;
    QString label;
    std::vector<Reason> reasons;
    qint64 imageRows;
};

class CaptureRunWithoutProbeTest : public testing::TestWithParam<LabelCase> {};

// With no probe there is no endpoint challenge in any of these cases, whatever the ending, so the
// ledger must say it was not attempted.
TEST_P(CaptureRunWithoutProbeTest, LabelsTheRunByHowItEnded)
{
    const LabelCase& c = GetParam();
    Window window(c.rows);
    window.settings.maxFrames = c.maxFrames;
    const auto result = window.coordinator().run();
    EXPECT_EQ(result.image, window.doc.bitmap().rows(0, c.imageRows));
    EXPECT_EQ(result.outcome.termination, c.termination);
    EXPECT_EQ(result.outcome.integrity.reasons(), c.reasons);
    EXPECT_EQ(result.outcome.label().text(), c.label);
    EXPECT_EQ(result.ledger.endpoint, ScrollingCaptureLedger::EndpointCorroboration::notAttempted());
}

// The heights are chosen against the steps of 125, 400 and 400. A page of 2000 rows leaves a short
// step of 75; one of 1925 has a travel of 925, used up exactly by full steps; and three frames of
// the 4000-row page reach 1000 + 125 + 400 = 1525.
INSTANTIATE_TEST_SUITE_P(
    Ends, CaptureRunWithoutProbeTest,
    testing::Values(
        // The last pair fell short of its stride: the end is believed, but nothing outside vouches for it.
        LabelCase{2000, 80, ScrollingCaptureTermination::boundary, QStringLiteral("best effort"),
                  {Reason::noExternalEvidence, Reason::uncorroboratedBoundary}, 2000},
        // The last pair delivered its full stride before the window stopped: the scroll stopped.
        LabelCase{1925, 80, ScrollingCaptureTermination::stopped, QStringLiteral("partial, scroll stopped"),
                  {Reason::noExternalEvidence}, 1925},
        LabelCase{4000, 3, ScrollingCaptureTermination::limit, QStringLiteral("partial, capture limit"),
                  {Reason::noExternalEvidence}, 1525}));

// The first frame is still captured and reported, so ending early yields an image instead of an
// error. Asking twice must do no more than asking once.
TEST(CaptureRunTest, UserEndBeforeTheRunScrollsNothing)
{
    Window window(2000, ScriptedPositionProbe::Reading::exact);
    // Kept in a variable because the request has to reach the same coordinator that runs.
    auto coordinator = window.coordinator();
    coordinator.requestUserEnd();
    coordinator.requestUserEnd();
    const auto result = coordinator.run();
    EXPECT_EQ(window.scroller->scrolls(), 0);
    EXPECT_EQ(window.reports, (std::vector<ScrollProgress>{ScrollProgress{1, std::nullopt, 1000}}));
    EXPECT_EQ(result.outcome.termination, ScrollingCaptureTermination::user);
    EXPECT_TRUE(result.endedByUser());
    EXPECT_FALSE(result.nothingBeyondStart);
    EXPECT_EQ(result.image, window.doc.bitmap().rows(0, 1000));
    EXPECT_FALSE(result.outcome.integrity.hasReason(Reason::uncorroboratedBoundary));
}

// The third capture never returns by itself and throws once it is cancelled. The run has to report
// its own timeout, not the exception the source throws on being stopped.
TEST(CaptureRunTest, HangingCaptureTimesTheRunOut)
{
    Window window(4000);
    // Shortened from the 5 seconds of the other tests, since this one waits the limit out.
    window.settings.captureTimeout = 200ms;
    window.source->script({ScriptedFrameSource::Behaviour::show, ScriptedFrameSource::Behaviour::show,
                           ScriptedFrameSource::Behaviour::hangUntilCancelled});
    // Caught by hand because the error code matters, not just the type. FAIL records the failure
    // and returns, so reaching it cannot be mistaken for the expected exception.
    try {
        window.coordinator().run();
        FAIL() << "the run should time out";
    } catch (const ScrollingCaptureFailure& failure) {
        EXPECT_EQ(failure.error(), ScrollingCaptureError::captureTimedOut);
    }
}

// The very first capture throws, so the exception must come out of run() before anything has been
// scrolled.
TEST(CaptureRunTest, ErrorsOfTheSourcePassThroughUnchanged)
{
    Window window(4000);
    window.source->script({ScriptedFrameSource::Behaviour::fail});
    EXPECT_THROW(window.coordinator().run(), std::runtime_error);
    EXPECT_EQ(window.scroller->scrolls(), 0);
}

// Only the third capture carries the dark box. The script is used up after it, so the retry sees
// the plain page and the frame can be replaced.
TEST(CaptureRunTest, TransientGlitchIsHealedByTheSettleRetry)
{
    Window window(2000, ScriptedPositionProbe::Reading::exact);
    std::vector<ScrollingCaptureDiagnostic> diagnostics;
    window.settings.diagnostics = [&](const ScrollingCaptureDiagnostic& d) { diagnostics.push_back(d); };
    using B = ScriptedFrameSource::Behaviour;
    window.source->script({B::show, B::show, B::overlay});
    const auto result = window.coordinator().run();
    EXPECT_EQ(result.image, window.doc.bitmap());
    // One replacement and no removal: the spoiled frame was swapped for a good one at the same
    // place and not dropped from the run.
    EXPECT_EQ(result.ledger.settleReplacements, 1);
    EXPECT_EQ(result.ledger.bridgeRemovals, 0);
    EXPECT_EQ(result.outcome.termination, ScrollingCaptureTermination::boundary);
    // Pairs count from 0 here, so pair 1 joins the second and third captures.
    EXPECT_TRUE(contains(messagesOf(diagnostics), QStringLiteral("pair 1 healed by settle retry")));
    const auto settle = std::find_if(diagnostics.begin(), diagnostics.end(), [](const auto& d) {
        return std::holds_alternative<ScrollingCaptureDiagnostic::SettleRecapture>(d.value);
    });
    // Stops the test before the iterator is dereferenced if no settle recapture was reported.
    ASSERT_NE(settle, diagnostics.end());
    EXPECT_TRUE(std::get<ScrollingCaptureDiagnostic::SettleRecapture>(settle->value).superseded);
}

// The overlaid second capture cannot be measured against the first. The message saying so serves
// as the cue to cancel, which hits the wait before the retry without any timing in the test. The
// run must then end in CancellationError and not in a result or another failure.
TEST(CaptureRunTest, CancellationDuringTheSettleWaitIsTheCancellation)
{
    Window window(2000);
    std::stop_source stop;
    using B = ScriptedFrameSource::Behaviour;
    window.source->script({B::show, B::overlay});
    window.settings.diagnostics = [&](const ScrollingCaptureDiagnostic& d) {
        const auto* message = std::get_if<ScrollingCaptureDiagnostic::Message>(&d.value);
        if (message && message->text.endsWith(QStringLiteral("measured nil"))) {
            stop.request_stop();
        }
    };
    EXPECT_THROW(window.coordinator().run(stop.get_token()), CancellationError);
}

// The frames are taken from the bottom up, yet the image must equal that of a downward run.
// Capture steps of 125, 400, 400 and 75 therefore appear in the ledger in reverse.
TEST(CaptureRunTest, UpwardRunGivesTheDocumentTopFirst)
{
    Window window(2000, ScriptedPositionProbe::Reading::exact, ScrollDirection::up);
    const auto result = window.coordinator().run();
    EXPECT_EQ(result.image, window.doc.bitmap());
    EXPECT_TRUE(result.ledger.reversed);
    EXPECT_EQ(result.outcome.termination, ScrollingCaptureTermination::boundary);
    ASSERT_EQ(result.ledger.pairs.size(), 4u);
    // Top to bottom: the short last step of the capture is the first seam of the document.
    EXPECT_EQ(result.ledger.pairs.front().measuredShift, 75);
    EXPECT_EQ(result.ledger.pairs.back().measuredShift, 125);
}

// Tripping the token from the phase callback puts the deadline at an exact point of the run, with
// no real time passing. By then the frames are all gathered, and the run must still fail instead
// of returning them.
TEST(CaptureRunTest, StitchDeadlineTrippedInTheEndpointPhaseFailsTheRun)
{
    Window window(2000, ScriptedPositionProbe::Reading::exact);
    auto token = std::make_shared<ScrollDeadlineToken>();
    window.settings.stitchDeadline = token;
    window.settings.onEndpointPhaseStarted = [token] { token->trip(ScrollScanInterrupt::deadline); };
    try {
        window.coordinator().run();
        FAIL() << "the run should time out";
    } catch (const ScrollingCaptureFailure& failure) {
        EXPECT_EQ(failure.error(), ScrollingCaptureError::stitchTimedOut);
    }
}

// A window whose frames have no rows at all.
class EmptyFrameSource : public FrameSource {
public:
    // No rows need no bytes, so the empty array matches the size of the bitmap.
    Bitmap captureFrame(std::stop_token) override { return Bitmap(width, 0, QByteArray()); }
};

// A frame without height gives no step to scroll by and could keep the run going without progress.
// It must give up after one capture, with a result marked as stopped and not an exception.
TEST(CaptureRunTest, FirstFrameWithoutRowsExhaustsTheBudgetAtOnce)
{
    auto state = std::make_shared<ScrollState>();
    auto scroller = std::make_shared<ScriptedScroller>(state, 1000);
    std::vector<QString> texts;
    ScrollingCaptureCoordinator::Settings settings;
    settings.diagnostics = [&](const ScrollingCaptureDiagnostic& d) {
        if (const auto* message = std::get_if<ScrollingCaptureDiagnostic::Message>(&d.value)) {
            texts.push_back(message->text);
        }
    };
    const auto result = ScrollingCaptureCoordinator(std::make_shared<EmptyFrameSource>(), scroller, settings).run();
    EXPECT_EQ(scroller->scrolls(), 0);
    EXPECT_TRUE(contains(texts, QStringLiteral("budget exhausted after 1 captures and 0 commanded pixels with 1 "
                                               "surviving frames: the run is not converging")));
    EXPECT_EQ(result.outcome.termination, ScrollingCaptureTermination::stopped);
}

} // namespace

namespace {

// A window with an overlay scroll indicator: every other frame shows a dark thumb in the side
// columns, as a toolkit shows it at each turn of the wheel and fades it out again, whether or
// not the document moved.
class IndicatorFrameSource final : public FrameSource {
public:
    // Wraps the scripted source, so the page beneath the indicator still follows the shared
    // offset.
    explicit IndicatorFrameSource(std::shared_ptr<ScriptedFrameSource> inner)
        : m_inner(std::move(inner))
    {
    }
    Bitmap captureFrame(std::stop_token cancellation) override
    {
        Bitmap frame = m_inner->captureFrame(cancellation);
        // The count is read before it is raised: the first capture is plain, the second has the
        // thumb, and so on in turn. Two captures in a row therefore differ even when the page
        // stands still.
        if (m_captures++ % 2 == 1) {
            std::uint8_t* data = frame.mutableData();
            // A block of 40 rows by 4 columns, ending two columns short of the right edge. The
            // frame must have at least 440 rows.
            for (qint64 y = 400; y < 440; ++y) {
                for (qint64 x = frame.width() - 6; x < frame.width() - 2; ++x) {
                    // Three bytes set the colour and leave the alpha byte as it was.
                    std::memset(data + (y * frame.width() + x) * 4, 0x30, 3);
                }
            }
        }
        return frame;
    }

private:
    std::shared_ptr<ScriptedFrameSource> m_inner;
    std::atomic<int> m_captures = 0;
};

} // namespace

// A change in the side columns alone is no movement: a window at the end of its document whose
// indicator comes and goes has nothing beyond its start, and a run from the top ends where the
// document does instead of scrolling on against its end until the budget runs out.
TEST(CaptureRunTest, AScrollIndicatorThatComesAndGoesIsNoMovement)
{
    struct Case {
        const char* name;
        bool atTheEnd;
        bool nothingBeyondStart;
        qint64 imageRows;
    };
    // At the end, the image is the single starting frame of 1000 rows; from the top, it is the
    // whole page.
    const Case cases[] = {{"at the end", true, true, frameHeight}, {"from the top", false, false, 2000}};
    for (const Case& c : cases) {
        Window window(2000, ScriptedPositionProbe::Reading::exact);
        if (c.atTheEnd) {
            // The last offset of a 2000-row page under a 1000-row window.
            window.state->offset = 1000;
        }
        // Built here and not through window.coordinator(), which would use the source without the
        // indicator.
        const auto result =
            ScrollingCaptureCoordinator(std::make_shared<IndicatorFrameSource>(window.source), window.scroller,
                                        window.settings)
                .run();
        EXPECT_EQ(result.outcome.termination, ScrollingCaptureTermination::boundary) << c.name;
        EXPECT_EQ(result.nothingBeyondStart, c.nothingBeyondStart) << c.name;
        EXPECT_EQ(result.image.height(), c.imageRows) << c.name;
        // The seams must be real matches, with none patched over because of the thumb.
        EXPECT_EQ(result.splicedSeamCount(), 0) << c.name;
        // The same run without an indicator takes 6 scrolls. The bound leaves a little room but
        // stays far below the 80 frames allowed, so a run pushing on against the end would fail.
        EXPECT_LT(window.scroller->scrolls(), 10) << c.name;
    }
}

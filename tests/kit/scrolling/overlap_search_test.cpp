#include "kit/scrolling/Stitcher.h"
#include "support/Printers.h"
#include "support/SyntheticDocument.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

using Testing::SyntheticDocument;
using Band = SyntheticDocument::Band;

constexpr qint64 frameHeight = 300;

Stitcher::OverlapRequest standard()
{
    return {}; // 2.0, 0.08, 24: what every caller passes
}

class OverlapShiftTest : public testing::TestWithParam<qint64> {};

// Rows that all differ from one another: every shift from 0 to h - m can be told apart.
SyntheticDocument distinctPage()
{
    return SyntheticDocument(640, {{Band::distinctRows, 1200}});
}

TEST_P(OverlapShiftTest, ContentScrolledByShiftAligns)
{
    const qint64 shift = GetParam();
    const auto document = distinctPage();
    const Bitmap a = document.frameAt(100, frameHeight);
    const Bitmap b = document.frameAt(100 + shift, frameHeight);
    EXPECT_EQ(Stitcher::measureOverlap(a, b, standard()), OverlapVerdict::aligned(shift));
}

INSTANTIATE_TEST_SUITE_P(Shifts, OverlapShiftTest, testing::Values(0, 1, 24, 37, 137, frameHeight - 24));

class StickyChromeTest : public testing::TestWithParam<qint64> {};

TEST_P(StickyChromeTest, StickyHeaderAndFooterStillAlign)
{
    const qint64 shift = GetParam();
    const auto document = distinctPage();
    // Header within the top 15 % and footer within the bottom 5 % of the frame.
    const SyntheticDocument::Window window{.frameHeight = frameHeight, .headerRows = 40, .footerRows = 12};
    const Bitmap a = document.frameAt(200, window);
    const Bitmap b = document.frameAt(200 + shift, window);
    EXPECT_EQ(Stitcher::measureOverlap(a, b, standard()), OverlapVerdict::aligned(shift));
}

// Shifts whose overlap still holds content rows between the chrome bands.
INSTANTIATE_TEST_SUITE_P(Shifts, StickyChromeTest, testing::Values(1, 24, 37, 137, 200));

// Text leaves most pixels still, so its rows are judged over the columns changed in both rows,
// counted from the mask's packed rows: widths around their 64- and 128-column words align
// exactly, and a smaller pair searched after a larger one is judged as when searched first.
TEST(OverlapSearchTest, TextAlignsAtWidthsAroundMaskWordsWhateverWasSearchedBefore)
{
    constexpr qint64 shift = 83;
    const auto search = [](qint64 width) {
        const auto document = Testing::textDocument(width, 900, 5);
        return Stitcher::measureOverlap(document.frameAt(100, frameHeight), document.frameAt(100 + shift, frameHeight),
                                        standard());
    };
    for (const qint64 width : {200, 255, 256, 257, 1921}) {
        SCOPED_TRACE(width);
        const auto document = Testing::textDocument(width, 900, 5);
        const Bitmap a = document.frameAt(100, frameHeight);
        const Bitmap b = document.frameAt(100 + shift, frameHeight);
        ASSERT_TRUE(Stitcher::maskedScan(a, b, 2.0)) << "the pair must take the masked search";
        EXPECT_EQ(search(width), OverlapVerdict::aligned(shift));
    }
    const auto wideFirst = search(1921);
    EXPECT_EQ(search(200), OverlapVerdict::aligned(shift));
    EXPECT_EQ(search(1921), wideFirst);
}

TEST(OverlapSearchTest, BlankPageHasNoAlignment)
{
    const SyntheticDocument document(640, {{Band::blank, 1200}});
    const SyntheticDocument::Window window{.frameHeight = frameHeight, .scrollBar = true};
    const Bitmap a = document.frameAt(100, window);
    const Bitmap b = document.frameAt(300, window);
    ASSERT_NE(a, b); // the thumb moved
    EXPECT_EQ(Stitcher::measureOverlap(a, b, standard()), OverlapVerdict::noAlignment());
}

TEST(OverlapSearchTest, StripesEvery40RowsAreAmbiguous)
{
    const SyntheticDocument document(640, {{Band::stripes, 1200}});
    const Bitmap a = document.frameAt(100, frameHeight);
    const Bitmap b = document.frameAt(200, frameHeight);
    const auto verdict = Stitcher::measureOverlap(a, b, standard());
    ASSERT_TRUE(verdict.ambiguity()) << "verdict index " << verdict.value().index();
    const auto [anchor, conflicting] = *verdict.ambiguity();
    EXPECT_EQ((anchor - 100) % 40, 0);
    EXPECT_EQ((conflicting - 100) % 40, 0);
    EXPECT_FALSE(verdict.dominantAnchor());
}

// Rows of one flat random colour each: every pixel changes under any shift, so no change mask
// can be built and the search runs on whole rows.
Bitmap solidRows(qint64 offset, qint64 height)
{
    return Bitmap(200, height, [offset](qint64, qint64 y) {
        const auto row = static_cast<std::uint64_t>(y + offset) * 0x9E3779B97F4A7C15ull;
        const auto colour = static_cast<std::uint32_t>((row >> 40) ^ (row >> 20));
        return 0xFF000000u | (colour & 0x00FFFFFFu);
    });
}

TEST(OverlapSearchTest, TextPageAligns)
{
    const auto document = Testing::textDocument(800, 1400);
    const Bitmap a = document.frameAt(300, frameHeight);
    const Bitmap b = document.frameAt(437, frameHeight);
    ASSERT_TRUE(Stitcher::changeMask(a, b, 2.0));
    EXPECT_EQ(Stitcher::measureOverlap(a, b, standard()), OverlapVerdict::aligned(137));
    auto anchored = standard();
    anchored.anchor = 140;
    EXPECT_EQ(Stitcher::measureOverlap(a, b, anchored), OverlapVerdict::aligned(137));
}

TEST(OverlapSearchTest, IdenticalFramesAlignAtZeroWithoutSearching)
{
    const auto document = distinctPage();
    const Bitmap a = document.frameAt(10, frameHeight);
    const Bitmap b = document.frameAt(10, frameHeight);
    int fitted = 0;
    auto request = standard();
    request.onCandidate = [&](qint64) { ++fitted; };
    EXPECT_EQ(Stitcher::measureOverlap(a, b, request), OverlapVerdict::aligned(0));
    EXPECT_EQ(fitted, 0);
}

TEST(OverlapSearchTest, FramesOfDifferentSizesOrTooShortHaveNoAlignment)
{
    const auto document = distinctPage();
    EXPECT_EQ(Stitcher::measureOverlap(document.frameAt(0, 300), document.frameAt(0, 299), standard()),
              OverlapVerdict::noAlignment());
    const Bitmap narrow = document.frameAt(0, 300).removingColumns(0, 1);
    EXPECT_EQ(Stitcher::measureOverlap(document.frameAt(0, 300), narrow, standard()), OverlapVerdict::noAlignment());
    EXPECT_EQ(Stitcher::measureOverlap(document.frameAt(0, 23), document.frameAt(1, 23), standard()),
              OverlapVerdict::noAlignment());
}

TEST(OverlapSearchTest, CancellationAndDeadlineInterruptBeforeAnyFit)
{
    const auto document = distinctPage();
    const Bitmap a = document.frameAt(0, frameHeight);
    const Bitmap b = document.frameAt(50, frameHeight);
    int fitted = 0;
    auto request = standard();
    request.onCandidate = [&](qint64) { ++fitted; };

    std::stop_source cancelled;
    cancelled.request_stop();
    request.cancellation = cancelled.get_token();
    EXPECT_EQ(Stitcher::measureOverlap(a, b, request), OverlapVerdict::interrupted(ScrollScanInterrupt::cancelled));

    ScrollDeadlineToken token;
    token.trip(ScrollScanInterrupt::deadline);
    request.cancellation = {};
    request.deadline = &token;
    EXPECT_EQ(Stitcher::measureOverlap(a, b, request), OverlapVerdict::interrupted(ScrollScanInterrupt::deadline));
    // Maskless frames take the other path.
    EXPECT_EQ(Stitcher::measureOverlap(solidRows(0, 100), solidRows(10, 100), request),
              OverlapVerdict::interrupted(ScrollScanInterrupt::deadline));
    EXPECT_EQ(fitted, 0);
}

TEST(OverlapSearchTest, MasklessFramesAlignOnWholeRows)
{
    const Bitmap a = solidRows(0, 200);
    const Bitmap b = solidRows(53, 200);
    ASSERT_FALSE(Stitcher::changeMask(a, b, 2.0));
    EXPECT_EQ(Stitcher::measureOverlap(a, b, standard()), OverlapVerdict::aligned(53));
}

// A far rival that fits on rows where the best shift does not match takes no evidence from the
// best's rows and is dismissed; one that fits on rows the best also matches leaves the pair
// ambiguous. B's top 30 rows are A's last 30 (a rival at 270 without a mismatch); the rest of B
// continues A from shift 100, which mismatches on those 30 rows and fits from row 1 on.
TEST(OverlapSearchTest, AFarRivalCountsOnlyWhenItsEvidenceIsTheBestsOwn)
{
    constexpr qint64 h = 300;
    const auto rowsOf = [](const std::function<qint64(qint64)>& label) {
        return Bitmap(200, h, [&label](qint64, qint64 y) {
            const auto row = static_cast<std::uint64_t>(label(y)) * 0x9E3779B97F4A7C15ull;
            return 0xFF000000u | (static_cast<std::uint32_t>((row >> 40) ^ (row >> 20)) & 0x00FFFFFFu);
        });
    };
    const Bitmap a = rowsOf([](qint64 y) { return y; });
    const Bitmap b = rowsOf([](qint64 y) { return y < 30 ? 270 + y : y < 200 ? 100 + y : 1000 + y; });
    ASSERT_FALSE(Stitcher::changeMask(a, b, 2.0));
    std::vector<qint64> fitted;
    auto request = standard();
    request.onCandidate = [&](qint64 shift) { fitted.push_back(shift); };
    EXPECT_EQ(Stitcher::measureOverlap(a, b, request), OverlapVerdict::aligned(100));
    EXPECT_EQ(fitted, (std::vector<qint64>{100, 270}));

    // A's last 30 rows repeat its rows 100 to 129 and B continues A from 100 throughout: the
    // rival at 270 now fits on rows the best matches too.
    const Bitmap repeating = rowsOf([](qint64 y) { return y < 270 ? y : y - 170; });
    const Bitmap continued = rowsOf([](qint64 y) { return y < 200 ? 100 + y : 1000 + y; });
    const auto verdict = Stitcher::measureOverlap(repeating, continued, standard());
    ASSERT_TRUE(verdict.ambiguity()) << "verdict index " << verdict.value().index();
    EXPECT_EQ(*verdict.ambiguity(), (std::pair<qint64, qint64>(100, 270)));
}

TEST(OverlapSearchTest, AnchoredSearchWidensOnlyWithoutMask)
{
    // An anchor far from the true shift finds nothing near it.
    auto request = standard();
    request.anchor = 120;
    request.radius = 3;
    std::vector<qint64> fitted;
    request.onCandidate = [&](qint64 shift) { fitted.push_back(shift); };

    EXPECT_EQ(Stitcher::measureOverlap(solidRows(0, 200), solidRows(53, 200), request), OverlapVerdict::aligned(53));
    EXPECT_EQ(fitted, std::vector<qint64>{53});

    fitted.clear();
    const auto document = distinctPage();
    EXPECT_EQ(Stitcher::measureOverlap(document.frameAt(0, frameHeight), document.frameAt(53, frameHeight), request),
              OverlapVerdict::noAlignment());
    EXPECT_TRUE(fitted.empty());
}

TEST(OverlapSearchTest, AnchorBeyondTheMaximumShift)
{
    auto request = standard();
    request.anchor = 190; // h - m is 176 for these maskless frames, 276 for the masked ones below
    EXPECT_EQ(Stitcher::measureOverlap(solidRows(0, 200), solidRows(53, 200), request), OverlapVerdict::aligned(53));
    request.anchor = 277;
    const auto document = distinctPage();
    EXPECT_EQ(Stitcher::measureOverlap(document.frameAt(0, frameHeight), document.frameAt(53, frameHeight), request),
              OverlapVerdict::noAlignment());
}

TEST(OverlapSearchTest, RangeAlwaysTriesZeroFirst)
{
    const auto document = distinctPage();
    auto request = standard();
    std::vector<qint64> fitted;
    request.onCandidate = [&](qint64 shift) { fitted.push_back(shift); };
    request.range = RowRange(130, 140);
    EXPECT_EQ(Stitcher::measureOverlap(document.frameAt(0, frameHeight), document.frameAt(137, frameHeight), request),
              OverlapVerdict::aligned(137));
    request.range = RowRange(140, 150);
    EXPECT_EQ(Stitcher::measureOverlap(document.frameAt(0, frameHeight), document.frameAt(137, frameHeight), request),
              OverlapVerdict::noAlignment());
    EXPECT_EQ(fitted, std::vector<qint64>{137});
}

TEST(CandidateShiftsTest, Lists)
{
    EXPECT_EQ(Stitcher::candidateShifts(100, 276, 3), (std::vector<qint64>{0, 97, 98, 99, 100, 101, 102, 103}));
    EXPECT_EQ(Stitcher::candidateShifts(2, 276, 3), (std::vector<qint64>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Stitcher::candidateShifts(277, 276, 3), std::vector<qint64>{});
    EXPECT_EQ(Stitcher::candidateShifts(-50, 276, 3), std::vector<qint64>{0});
    // Radius 64 below 320, a fifth of the anchor from there on; clipped at the maximum shift.
    EXPECT_EQ(Stitcher::candidateShifts(100, 276, std::nullopt).size(), 1u + 129u);
    const auto wide = Stitcher::candidateShifts(400, 1056, std::nullopt);
    EXPECT_EQ(wide.size(), 1u + 161u);
    EXPECT_EQ(wide[1], 320);
    EXPECT_EQ(wide.back(), 480);
    EXPECT_EQ(Stitcher::candidateShifts(270, 276, std::nullopt).back(), 276);
}

TEST(OverlapSearchDeathTest, RowFractionAndMinimumOverlapAreChecked)
{
    const auto document = distinctPage();
    auto request = standard();
    request.rowFraction = 1.0;
    EXPECT_DEATH(Stitcher::measureOverlap(document.frameAt(0, 30), document.frameAt(1, 30), request), "row fraction");
    request.rowFraction = 0.08;
    request.minimumOverlapRows = 0;
    EXPECT_DEATH(Stitcher::measureOverlap(document.frameAt(0, 30), document.frameAt(1, 30), request), "minimum overlap");
}

} // namespace
} // namespace KestruneKit

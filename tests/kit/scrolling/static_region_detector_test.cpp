#include "kit/scrolling/StaticRegionDetector.h"
#include "support/SyntheticDocument.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

using Testing::SyntheticDocument;

std::vector<Bitmap> scrolledFrames(qint64 count, qint64 header, qint64 footer)
{
    const auto document = Testing::textDocument(200, 2000);
    const SyntheticDocument::Window window{.frameHeight = 200, .headerRows = header, .footerRows = footer};
    std::vector<Bitmap> frames;
    for (qint64 i = 0; i < count; ++i) {
        frames.push_back(document.frameAt(i * 90, window));
    }
    return frames;
}

// A copy of the frame with row y painted in one grey level.
Bitmap paintRow(const Bitmap& frame, qint64 y, int level)
{
    Bitmap copy = frame;
    std::uint8_t* row = copy.mutableData() + y * frame.width() * 4;
    for (qint64 x = 0; x < frame.width(); ++x) {
        row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = static_cast<std::uint8_t>(level);
        row[x * 4 + 3] = 255;
    }
    return copy;
}

TEST(StaticRegionDetectorTest, FindsStickyBands)
{
    EXPECT_EQ(StaticRegionDetector::detect(scrolledFrames(5, 60, 20), 2.0), (CropInsets{60, 20}));
    EXPECT_EQ(StaticRegionDetector::detect(scrolledFrames(4, 0, 0), 2.0).top, 0);
}

TEST(StaticRegionDetectorTest, DegenerateInputsGiveNoBands)
{
    EXPECT_EQ(StaticRegionDetector::detect({}, 2.0), CropInsets{});
    EXPECT_EQ(StaticRegionDetector::detect(scrolledFrames(1, 60, 20), 2.0), CropInsets{});
    auto uneven = scrolledFrames(3, 60, 20);
    uneven[1] = uneven[1].rows(0, 199);
    EXPECT_EQ(StaticRegionDetector::detect(uneven, 2.0), CropInsets{});
    const auto frames = scrolledFrames(1, 60, 20);
    EXPECT_EQ(StaticRegionDetector::detect({frames[0], frames[0], frames[0]}, 2.0), CropInsets{});
}

TEST(StaticRegionDetectorTest, EightOfTenFramesAgreeingIsEnough)
{
    auto frames = scrolledFrames(10, 30, 0);
    // Row 0 highlighted in one frame (9 of 10 agree with the middle frame): still static.
    frames[2] = paintRow(frames[2], 0, 0);
    EXPECT_EQ(StaticRegionDetector::detect(frames, 2.0).top, 30);
    // Row 10 changed in three frames (7 of 10 agree): the band ends there.
    for (const int i : {1, 3, 7}) {
        frames[static_cast<std::size_t>(i)] = paintRow(frames[static_cast<std::size_t>(i)], 10, 0);
    }
    EXPECT_EQ(StaticRegionDetector::detect(frames, 2.0).top, 10);
}

TEST(StaticRegionDetectorTest, MiddleFrameIsTheReference)
{
    // With four frames the reference is frame 2 (the later middle one): a row painted in frame 2
    // alone agrees with no other frame, so the band ends at once.
    auto frames = scrolledFrames(4, 30, 0);
    frames[2] = paintRow(frames[2], 0, 0);
    EXPECT_EQ(StaticRegionDetector::detect(frames, 2.0).top, 0);
    frames = scrolledFrames(5, 30, 0);
    frames[0] = paintRow(frames[0], 0, 0); // 4 of 5 agree with frame 2
    EXPECT_EQ(StaticRegionDetector::detect(frames, 2.0).top, 30);
}

TEST(StaticRegionDetectorTest, DifferenceOfExactlyTheToleranceIsStatic)
{
    auto frames = scrolledFrames(3, 30, 0);
    for (auto& frame : frames) {
        frame = paintRow(frame, 0, 100);
    }
    // Every byte of row 0 two levels apart in frame 0, alpha included: a mean of exactly 2.0.
    std::uint8_t* row = frames[0].mutableData();
    for (qint64 i = 0; i < frames[0].width() * 4; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] - 2);
    }
    EXPECT_EQ(StaticRegionDetector::detect(frames, 2.0).top, 30);
    EXPECT_EQ(StaticRegionDetector::detect(frames, 1.99).top, 0);
}

} // namespace
} // namespace KestruneKit

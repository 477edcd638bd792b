#include "kit/detection/FaceDetector.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

using FaceDetector::TileObservation;

const QRectF wholeImage(0, 0, 1, 1);

TileObservation seen(int pass, QRectF box, double confidence = 0.5, QRectF window = wholeImage)
{
    return TileObservation{pass, box, confidence, window};
}

TEST(FaceMergeTest, JoinsOneFaceSeenByDifferentPasses)
{
    const QRectF box(0.2, 0.2, 0.3, 0.3);
    EXPECT_TRUE(FaceDetector::merge({}).empty());

    auto faces = FaceDetector::merge({seen(0, box, 0.7)});
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0], (Finding{FindingType::face, box, 0.7, std::nullopt, std::nullopt}));

    faces = FaceDetector::merge({seen(0, box, 0.6), seen(1, box, 0.9)});
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].confidence, 0.9);

    // One pass never links with itself; boxes that only touch are not linked.
    EXPECT_EQ(FaceDetector::merge({seen(3, box), seen(3, box)}).size(), 2u);
    EXPECT_EQ(FaceDetector::merge({seen(0, box), seen(1, box.translated(0.3, 0))}).size(), 2u);

    // The finding is the union of its boxes.
    const QRectF shifted = box.translated(0.02, 0.01);
    faces = FaceDetector::merge({seen(0, box), seen(1, shifted)});
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].boundingBox, box.united(shifted));
}

TEST(FaceMergeTest, NestedAndCutDetectionsNeedAnInnerWindowSide)
{
    const QRectF large(0.2, 0.2, 0.5, 0.5); // area 0.25
    // 0.6 of the large box's area, nested: linked only along an inner side of its window.
    const QRectF small(0.25, 0.2, 0.3, 0.5);
    EXPECT_EQ(FaceDetector::merge({seen(0, large), seen(1, small)}).size(), 2u);
    EXPECT_EQ(FaceDetector::merge({seen(0, large), seen(1, small, 0.5, QRectF(0.25, 0.1, 0.5, 0.8))}).size(), 1u);
    // The same side lying on the image's border does not count.
    EXPECT_EQ(FaceDetector::merge({seen(0, QRectF(0, 0.2, 0.5, 0.5)), seen(1, QRectF(0, 0.2, 0.3, 0.5), 0.5, QRectF(0, 0.1, 0.5, 0.8))}).size(), 2u);
    // 0.85 of the area: linked directly.
    EXPECT_EQ(FaceDetector::merge({seen(0, large), seen(1, QRectF(0.2, 0.2, 0.5, 0.425))}).size(), 1u);

    // Overlapping by 0.7 of the smaller box with an overlap ratio below 0.5: a half face cut by
    // the window's inner right side joins, the same away from any side stays alone.
    const QRectF half(0.4, 0.3, 0.2, 0.2);
    const QRectF other(0.07, 0.2, 0.47, 0.5); // right edge at 0.54: overlap 0.14 x 0.2
    ASSERT_NEAR(other.intersected(half).width() * 0.2 / 0.04, 0.7, 1e-9);
    EXPECT_EQ(FaceDetector::merge({seen(0, other), seen(1, half, 0.5, QRectF(0.3, 0.1, 0.3, 0.6))}).size(), 1u);
    EXPECT_EQ(FaceDetector::merge({seen(0, other), seen(1, half, 0.5, QRectF(0.1, 0.05, 0.9, 0.9))}).size(), 2u);
}

TEST(FaceMergeTest, AGroupHoldsEachPassOnce)
{
    // A-B is the stronger edge; C shares A's pass, so it stays alone.
    const QRectF a(0.2, 0.2, 0.3, 0.3);
    const QRectF b(0.21, 0.2, 0.3, 0.3);
    const QRectF c(0.24, 0.2, 0.3, 0.3);
    const auto faces = FaceDetector::merge({seen(1, a, 0.9), seen(2, b, 0.5), seen(1, c, 0.4)});
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].boundingBox, a.united(b));
    EXPECT_EQ(faces[0].confidence, 0.9);
    EXPECT_EQ(faces[1].boundingBox, c);
}

} // namespace
} // namespace KestruneKit

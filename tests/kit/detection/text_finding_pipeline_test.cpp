#include "kit/detection/TextFindingPipeline.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

constexpr double height = 0.02;

QRectF character(double x, double width = 0.01)
{
    return QRectF(x, 0.5, width, height);
}

void expectRect(const std::optional<QRectF>& actual, const QRectF& expected)
{
    ASSERT_TRUE(actual);
    EXPECT_NEAR(actual->x(), expected.x(), 1e-12);
    EXPECT_NEAR(actual->y(), expected.y(), 1e-12);
    EXPECT_NEAR(actual->width(), expected.width(), 1e-12);
    EXPECT_NEAR(actual->height(), expected.height(), 1e-12);
}

TEST(TextFindingPipelineTest, SpanBoxesWidenByTwoCharactersUpToTheNeighbours)
{
    const double pad = 0.15 * height;
    // A far neighbour on each side: two character widths of growth and padding in height.
    expectRect(TextFindingPipeline::box({character(0), character(0.3), character(0.31), character(0.32), character(0.5)}, 1, 3),
               QRectF(0.28, 0.5 - pad, 0.07, height + 2 * pad));
    // A close neighbour on the right stops the growth at its edge.
    expectRect(TextFindingPipeline::box({character(0), character(0.3), character(0.31), character(0.32), character(0.34)}, 1, 3),
               QRectF(0.28, 0.5 - pad, 0.06, height + 2 * pad));
    // Neighbours touching on both sides: no growth and no padding.
    expectRect(TextFindingPipeline::box({character(0.29), character(0.3), character(0.31)}, 1, 1), character(0.3));
    // A neighbour on another text line does not limit the growth.
    expectRect(TextFindingPipeline::box({QRectF(0.305, 0.9, 0.01, height), character(0.3)}, 1, 1),
               QRectF(0.28, 0.5 - pad, 0.05, height + 2 * pad));
    // At the start of the image the box stops at x = 0 and stays inside the unit square.
    expectRect(TextFindingPipeline::box({character(0.005)}, 0, 1), QRectF(0, 0.5 - pad, 0.035, height + 2 * pad));
    expectRect(TextFindingPipeline::box({QRectF(0.98, 0.99, 0.01, 0.01)}, 0, 1), QRectF(0.96, 0.9885, 0.04, 0.0115));
}

TEST(TextFindingPipelineTest, SharedBoxesAndMissingBoxesSetTheSteps)
{
    const double pad = 0.15 * height;
    // Two characters share a box of width 0.02: the step is 2 x 0.02 / 2.
    const QRectF shared = character(0.4, 0.02);
    expectRect(TextFindingPipeline::box({shared, shared}, 0, 2), QRectF(0.38, 0.5 - pad, 0.06, height + 2 * pad));
    // A span character without a box adds one more step on its side.
    expectRect(TextFindingPipeline::box({QRectF(), character(0.4)}, 0, 2), QRectF(0.36, 0.5 - pad, 0.07, height + 2 * pad));
    // Nothing valid in the span: no box.
    EXPECT_EQ(TextFindingPipeline::box({QRectF(0.1, 0.1, 0, 0.1), character(0.3)}, 0, 1), std::nullopt);
}

TEST(TextFindingPipelineTest, FindingsUseProportionalBoxesWithoutUsableCharacterBoxes)
{
    // 40 characters, the e-mail address on characters 10 to 19.
    const QString text = QStringLiteral("aaaaaaaaa abc@de.com bbbbbbbbbbbbbbbbbbb");
    ASSERT_EQ(text.size(), 40);
    const QRectF line(0.1, 0.2, 0.8, 0.05);
    std::vector<QRectF> degenerate(40, QRectF(0.5, 0.2, 0, 0.05));
    for (const auto& boxes : {std::optional<std::vector<QRectF>>(), std::optional(std::vector<QRectF>(39, character(0.1))),
                              std::optional(degenerate)}) {
        const auto found = TextFindingPipeline::findings({RecognizedLine{text, line, 0.5, boxes}});
        ASSERT_EQ(found.size(), 1u);
        expectRect(found[0].boundingBox, QRectF(0.3, 0.2, 0.2, 0.05));
        EXPECT_EQ(found[0].matchedText, QStringLiteral("abc@de.com"));
        EXPECT_EQ(found[0].rawPayload, std::nullopt);
        EXPECT_DOUBLE_EQ(found[0].confidence, 0.5 * 0.95);
    }
}

TEST(TextFindingPipelineTest, FindingsCarryTheLineTimesDetectorConfidence)
{
    const QString text = QStringLiteral("4111 1111 1111 1111");
    std::vector<QRectF> boxes;
    for (int i = 0; i < text.size(); ++i) {
        boxes.push_back(character(0.1 + 0.01 * i));
    }
    const std::vector<RecognizedLine> lines{
        {QString(), QRectF(0, 0, 1, 1), 1, std::vector<QRectF>{}},
        {QStringLiteral("nothing to see"), QRectF(0, 0, 1, 1), 1, std::nullopt},
        {text, QRectF(0.1, 0.5, 0.19, height), 0.5, boxes},
    };
    const auto found = TextFindingPipeline::findings(lines);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, FindingType::creditCard);
    EXPECT_EQ(found[0].confidence, 0.475);
    expectRect(found[0].boundingBox, QRectF(0.08, 0.5 - 0.15 * height, 0.23, height * 1.3));
}

} // namespace
} // namespace KestruneKit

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
    // A close neighbour on the right stops the growth halfway to it.
    expectRect(TextFindingPipeline::box({character(0), character(0.3), character(0.31), character(0.32), character(0.34)}, 1, 3),
               QRectF(0.28, 0.5 - pad, 0.055, height + 2 * pad));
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

// A finding stops at the middle of the gap to the lines above and below that it overlaps in width,
// even where its characters' boxes reach further than its own line's box; lines beside it in
// another column, or overlapping its line, do not stop it.
TEST(TextFindingPipelineTest, FindingsStopHalfwayToTheLinesAboveAndBelow)
{
    const QString text = QStringLiteral("4111 1111 1111 1111");
    std::vector<QRectF> tall;
    for (int i = 0; i < text.size(); ++i) {
        tall.push_back(QRectF(0.1 + 0.01 * i, 0.49, 0.01, 0.035));
    }
    const RecognizedLine card{text, QRectF(0.1, 0.5, 0.19, 0.02), 0.5, tall};
    const RecognizedLine above{QStringLiteral("above"), QRectF(0.05, 0.53, 0.5, 0.02), 1, std::nullopt};
    const RecognizedLine below{QStringLiteral("below"), QRectF(0.2, 0.46, 0.5, 0.02), 1, std::nullopt};
    const RecognizedLine besideAbove{QStringLiteral("beside"), QRectF(0.5, 0.521, 0.3, 0.02), 1, std::nullopt};
    const RecognizedLine across{QStringLiteral("across"), QRectF(0, 0, 1, 1), 1, std::nullopt};
    const double pad = 0.15 * 0.035;
    const QRectF unstopped(0.08, 0.49 - pad, 0.23, 0.035 + 2 * pad);
    struct Case {
        std::vector<RecognizedLine> lines;
        double lower;
        double upper;
    };
    const std::vector<Case> cases{
        {{card}, unstopped.top(), unstopped.bottom()},
        {{above, card, below}, (0.48 + 0.5) / 2, (0.52 + 0.53) / 2},
        {{card, across, besideAbove}, unstopped.top(), unstopped.bottom()},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(index);
        const auto found = TextFindingPipeline::findings(cases[index].lines);
        ASSERT_EQ(found.size(), 1u);
        const QRectF& box = found[0].boundingBox;
        EXPECT_NEAR(box.left(), unstopped.left(), 1e-12);
        EXPECT_NEAR(box.width(), unstopped.width(), 1e-12);
        EXPECT_NEAR(box.top(), cases[index].lower, 1e-12);
        EXPECT_NEAR(box.bottom(), cases[index].upper, 1e-12);
    }
}

} // namespace
} // namespace KestruneKit

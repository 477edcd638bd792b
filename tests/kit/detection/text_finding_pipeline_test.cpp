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

TEST(TextFindingPipelineTest, SpanBoxesAreTheUnionOfTheMatchedCharacters)
{
    struct Case {
        const char* name;
        std::vector<QRectF> boxes;
        qsizetype start;
        qsizetype length;
        std::optional<QRectF> expected;
    };
    const QRectF lower(0.31, 0.49, 0.01, 0.03); // a character reaching below the others
    const std::vector<Case> cases{
        {"far neighbours do not widen it", {character(0), character(0.3), character(0.31), character(0.32), character(0.5)},
         1, 3, QRectF(0.3, 0.5, 0.03, height)},
        {"touching neighbours stay outside", {character(0.29), character(0.3), character(0.31)}, 1, 1, character(0.3)},
        {"the tallest character sets the height", {character(0.3), lower, character(0.32)}, 0, 3,
         QRectF(0.3, 0.49, 0.03, 0.03)},
        {"a character without a box adds nothing", {QRectF(), character(0.4), QRectF(0.6, 0.5, 0, height)}, 0, 3,
         character(0.4)},
        {"a shared box counts once", {character(0.4, 0.02), character(0.4, 0.02)}, 0, 2, character(0.4, 0.02)},
        {"a span past the line's end stops at it", {character(0.1), character(0.2)}, 1, 5, character(0.2)},
        {"it stays inside the unit square", {QRectF(0.995, 0.99, 0.01, 0.02)}, 0, 1, QRectF(0.995, 0.99, 0.005, 0.01)},
        {"nothing valid gives no box", {QRectF(0.1, 0.1, 0, 0.1), character(0.3)}, 0, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto actual = TextFindingPipeline::box(c.boxes, c.start, c.length);
        if (!c.expected) {
            EXPECT_EQ(actual, std::nullopt);
        } else {
            expectRect(actual, *c.expected);
        }
    }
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
    expectRect(found[0].boundingBox, QRectF(0.1, 0.5, 0.19, height));
}

} // namespace
} // namespace KestruneKit

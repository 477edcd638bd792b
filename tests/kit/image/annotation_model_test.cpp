/*
 * Pins down the annotation values: the raw strings, display names and widths of the enum cases,
 * and what makes two layers or two shapes equal. The enum tests walk allCases beside a
 * hand-written table, so order, spelling and number of cases are fixed together. The layer and
 * shape tests build pairs that differ in one detail and check whether that detail counts. The
 * tests share no state and can run in any order.
 */
#include "kit/image/AnnotationLayer.h"
#include "kit/image/AnnotationWeight.h"

#include <gtest/gtest.h>

namespace KestruneKit {

TEST(AnnotationColorTest, CasesRawValuesAndNames)
{
    const std::array<AnnotationColor, 5> expected{AnnotationColor::optic, AnnotationColor::paper,
                                                  AnnotationColor::yellow, AnnotationColor::red,
                                                  AnnotationColor::green};
    // Comparing the whole array also fixes the order, so adding or moving a case fails here before
    // the loop relies on it.
    EXPECT_EQ(allCases<AnnotationColor>(), expected);
    const char* raws[] = {"optic", "paper", "yellow", "red", "green"};
    const char* names[] = {"Optic", "Paper", "Yellow", "Red", "Green"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rawValue(expected[i]), QString::fromUtf8(raws[i]));
        EXPECT_EQ(displayName(expected[i]), QString::fromUtf8(names[i]));
        EXPECT_EQ(fromRawValue<AnnotationColor>(QString::fromUtf8(raws[i])), expected[i]);
    }
    // Raw values match by exact letter case: "Optic" is the display name, while the raw value is
    // "optic".
    EXPECT_EQ(fromRawValue<AnnotationColor>(u"Optic"), std::nullopt);
    EXPECT_EQ(fromRawValue<AnnotationColor>(u""), std::nullopt);
}

TEST(AnnotationWeightTest, CasesRawValuesNamesAndWidths)
{
    struct Row {
        AnnotationWeight weight;
        const char* raw;
        const char* name;
        double width;
    };
    const Row rows[] = {{AnnotationWeight::thin, "thin", "Thin", 2},
                        {AnnotationWeight::regular, "regular", "Regular", 4},
                        {AnnotationWeight::bold, "bold", "Bold", 8}};
    const auto cases = allCases<AnnotationWeight>();
    // Must stop the test rather than just report: the loop indexes rows by the position in cases,
    // and a fourth case would read past the table.
    ASSERT_EQ(cases.size(), 3u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i], rows[i].weight);
        EXPECT_EQ(rawValue(rows[i].weight), QString::fromUtf8(rows[i].raw));
        EXPECT_EQ(displayName(rows[i].weight), QString::fromUtf8(rows[i].name));
        EXPECT_EQ(strokeWidth(rows[i].weight), rows[i].width);
    }
    EXPECT_EQ(fromRawValue<AnnotationWeight>(u"Bold"), std::nullopt);
}

TEST(AnnotationLayerTest, IdentitySurvivesEditsAndTakesPartInEquality)
{
    const AnnotationLayer layer(AnnotationKind::Box{QRectF(1, 2, 3, 4)}, AnnotationColor::red, 4);
    // A copy keeps the id, so it equals its source until a field such as the colour changes.
    AnnotationLayer recoloured = layer;
    EXPECT_EQ(recoloured, layer);
    recoloured.color = AnnotationColor::green;
    EXPECT_EQ(recoloured.id, layer.id);
    EXPECT_NE(recoloured, layer);

    // Built from the same arguments, yet each construction gives a new id, so two layers drawn
    // alike are still different layers.
    const AnnotationLayer twin(AnnotationKind::Box{QRectF(1, 2, 3, 4)}, AnnotationColor::red, 4);
    EXPECT_NE(twin.id, layer.id);
    EXPECT_NE(twin, layer);
}

TEST(AnnotationKindTest, PayloadsCompareExactly)
{
    const QRectF rect(10, 20, 30, 40);
    // The finding takes part in equality: a redaction without one differs from a face redaction
    // over the same rectangle.
    EXPECT_NE(AnnotationKind(AnnotationKind::Redaction{rect, std::nullopt}),
              AnnotationKind(AnnotationKind::Redaction{rect, FindingType::face}));
    EXPECT_EQ(AnnotationKind(AnnotationKind::Redaction{rect, FindingType::face}),
              AnnotationKind(AnnotationKind::Redaction{rect, FindingType::face}));
    // Same payload, different case.
    EXPECT_NE(AnnotationKind(AnnotationKind::Box{rect}), AnnotationKind(AnnotationKind::Ellipse{rect}));
    // Qt's own comparisons are fuzzy; a change far below their tolerance is still a change.
    EXPECT_NE(AnnotationKind(AnnotationKind::Line{QPointF(1, 1), QPointF(2, 2)}),
              AnnotationKind(AnnotationKind::Line{QPointF(1, 1), QPointF(2, 2 + 1e-13)}));
    // The width becomes 30 + 1e-12. Doubles near 30 lie about 4e-15 apart, so the sum really is
    // another number and an exact comparison must see it.
    EXPECT_NE(AnnotationKind(AnnotationKind::Box{rect}), AnnotationKind(AnnotationKind::Box{rect.adjusted(0, 0, 1e-12, 0)}));
    // A rectangle and its standardized form are the same rectangle.
    EXPECT_EQ(AnnotationKind(AnnotationKind::Box{QRectF(40, 60, -30, -40)}), AnnotationKind(AnnotationKind::Box{rect}));
    // Point lists compare element by element.
    EXPECT_EQ(AnnotationKind(AnnotationKind::Pen{{QPointF(1, 2), QPointF(3, 4)}}),
              AnnotationKind(AnnotationKind::Pen{{QPointF(1, 2), QPointF(3, 4)}}));
    // A shared beginning is not enough; the lengths must agree too.
    EXPECT_NE(AnnotationKind(AnnotationKind::Pen{{QPointF(1, 2), QPointF(3, 4)}}),
              AnnotationKind(AnnotationKind::Pen{{QPointF(1, 2)}}));
    // Text and position are the same here, so the inequality can come only from 20 against 21.
    EXPECT_NE(AnnotationKind(AnnotationKind::Text{QStringLiteral("a"), QPointF(), 20}),
              AnnotationKind(AnnotationKind::Text{QStringLiteral("a"), QPointF(), 21}));
}

} // namespace KestruneKit

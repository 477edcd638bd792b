// The tools' titles, letters and what they carry.
#include "app/common/EditorTool.h"

#include <gtest/gtest.h>

using namespace Kestrune;

// The whole string has to be one known letter. "ab" gives none although b alone is the box tool's
// letter, so the lookup does not settle for part of the text. An empty string and no string at all
// give none too.
TEST(EditorToolTest, MapsALetterInEitherCaseToItsToolAndAnythingElseToNone)
{
    struct Case {
        std::optional<QString> characters;
        std::optional<EditorTool> tool;
    };
    const Case cases[] = {
        {QStringLiteral("R"), EditorTool::redact}, {QStringLiteral("r"), EditorTool::redact},
        {QStringLiteral("g"), EditorTool::magnifier}, {QStringLiteral("B"), EditorTool::box},
        {QStringLiteral("x"), std::nullopt}, {QStringLiteral("1"), std::nullopt},
        {QStringLiteral("ab"), std::nullopt}, {QString(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(editorToolFromShortcut(c.characters), c.tool) << c.characters.value_or(QStringLiteral("<none>")).toStdString();
    }
}

// Going from tool to letter and back also proves the letters distinct: if two tools shared one,
// the lookup could return only one of them and the other would fail.
TEST(EditorToolTest, EveryToolsLetterLeadsBackToItAndItsTitleIsCapitalised)
{
    // The argument only selects the enum's table, so a tool added to that table is covered here
    // without a change.
    for (const auto& entry : rawValueTable(EditorTool{})) {
        const EditorTool tool = entry.value;
        EXPECT_EQ(editorToolFromShortcut(QString(QLatin1Char(editorToolShortcut(tool)))), tool);
        const QString title = editorToolTitle(tool);
        EXPECT_EQ(title.toLower(), KestruneKit::rawValue(tool));
        EXPECT_TRUE(title.at(0).isUpper());
    }
    EXPECT_EQ(editorToolTitle(EditorTool::magnifier), QStringLiteral("Magnifier"));
}

// The totals must be adjusted when a tool is added that carries either. Two tools swapping places
// would leave the totals alone, so the four named checks pin down single tools.
TEST(EditorToolTest, NineToolsCarryAnInkAndFiveAWeight)
{
    int inks = 0;
    int weights = 0;
    for (const auto& entry : rawValueTable(EditorTool{})) {
        inks += editorToolCarriesInk(entry.value) ? 1 : 0;
        weights += editorToolCarriesWeight(entry.value) ? 1 : 0;
    }
    EXPECT_EQ(inks, 9);
    EXPECT_EQ(weights, 5);
    EXPECT_TRUE(editorToolCarriesInk(EditorTool::magnifier));
    EXPECT_FALSE(editorToolCarriesInk(EditorTool::spotlight));
    EXPECT_TRUE(editorToolCarriesWeight(EditorTool::line));
    EXPECT_FALSE(editorToolCarriesWeight(EditorTool::text));
}

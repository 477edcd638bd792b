/*
 * Answers questions about the editor's tools from one constant table whose rows stand in the
 * enum's order, so a tool's numeric value is its row index. The title, shortcut and flag functions
 * read one row through of(), while the shortcut lookup scans the letters and casts the matching
 * index back to a tool.
 */
#include "app/common/EditorTool.h"

#include <array>

namespace Kestrune {
namespace {

struct ToolTraits {
    const char* title;
    char shortcut;
    bool ink;
    bool weight;
};

// Indexed by the tool's raw position.
constexpr std::array<ToolTraits, 13> traits{{
    {"Arrow", 'a', true, true},
    {"Box", 'b', true, true},
    {"Text", 't', true, false},
    {"Number", 'n', true, false},
    {"Pen", 'p', true, true},
    {"Highlight", 'h', true, false},
    {"Ellipse", 'e', true, true},
    {"Line", 'l', true, true},
    {"Spotlight", 's', false, false},
    {"Magnifier", 'g', true, false},
    {"Measure", 'm', false, false},
    {"Crop", 'c', false, false},
    {"Redact", 'r', false, false},
}};

const ToolTraits& of(EditorTool tool)
{
    // at() throws std::out_of_range for a value beyond the table instead of reading past it.
    return traits.at(static_cast<std::size_t>(tool));
}

} // namespace

QString editorToolTitle(EditorTool tool)
{
    return QString::fromLatin1(of(tool).title);
}

char editorToolShortcut(EditorTool tool)
{
    return of(tool).shortcut;
}

std::optional<EditorTool> editorToolFromShortcut(const std::optional<QString>& characters)
{
    if (!characters) {
        return std::nullopt;
    }
    const QString lowered = characters->toLower();
    // Measured after lowering, so "B" becomes "b", matches index 1 and yields box.
    if (lowered.size() != 1) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < traits.size(); ++i) {
        if (lowered.at(0) == QLatin1Char(traits.at(i).shortcut)) {
            return static_cast<EditorTool>(i);
        }
    }
    return std::nullopt;
}

bool editorToolCarriesInk(EditorTool tool)
{
    return of(tool).ink;
}

bool editorToolCarriesWeight(EditorTool tool)
{
    return of(tool).weight;
}

} // namespace Kestrune

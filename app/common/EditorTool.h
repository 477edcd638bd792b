#pragma once

#include "kit/core/RawValue.h"

#include <QString>

#include <optional>

namespace Kestrune {

// The editor's tools, in the order the tool rail shows them. The raw value is the tool's
// identifier, the key under which the per-tool ink and weight settings are stored.
enum class EditorTool { arrow, box, text, number, pen, highlight, ellipse, line, spotlight, magnifier, measure, crop, redact };

constexpr auto rawValueTable(EditorTool)
{
    return std::to_array<KestruneKit::RawValueEntry<EditorTool>>({
        {EditorTool::arrow, "arrow"},
        {EditorTool::box, "box"},
        {EditorTool::text, "text"},
        {EditorTool::number, "number"},
        {EditorTool::pen, "pen"},
        {EditorTool::highlight, "highlight"},
        {EditorTool::ellipse, "ellipse"},
        {EditorTool::line, "line"},
        {EditorTool::spotlight, "spotlight"},
        {EditorTool::magnifier, "magnifier"},
        {EditorTool::measure, "measure"},
        {EditorTool::crop, "crop"},
        {EditorTool::redact, "redact"},
    });
}

// What the user reads for a tool: tooltips, accessibility labels and log lines ("Box").
QString editorToolTitle(EditorTool tool);

// The letter that picks the tool on the stage ('b' for the box).
char editorToolShortcut(EditorTool tool);

// The tool of a key press's text: exactly one of the thirteen letters, in either case. None for
// no text, other letters, digits, longer or empty texts.
std::optional<EditorTool> editorToolFromShortcut(const std::optional<QString>& characters);

// Whether the settings keep an ink (the toolbar then shows the swatches) or a stroke weight (the
// weight dots) for the tool.
bool editorToolCarriesInk(EditorTool tool);
bool editorToolCarriesWeight(EditorTool tool);

} // namespace Kestrune

#pragma once

#include "kit/core/RawValue.h"

namespace Kestrune {

// The editor's tools. The raw value is the tool's identifier, the key under which the per-tool
// ink and weight settings are stored.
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

} // namespace Kestrune

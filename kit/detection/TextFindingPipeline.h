#pragma once

#include "kit/detection/Finding.h"
#include "kit/detection/RecognizedLine.h"

#include <optional>
#include <vector>

namespace KestruneKit {

// Turns recognised lines into findings: runs the text detectors on each line and boxes every
// match from its characters' boxes, widened so that a redaction covers the match with a margin
// but never the neighbouring characters of the same line.
namespace TextFindingPipeline {

// Line by line in the order given, within a line by start position.
std::vector<Finding> findings(const std::vector<RecognizedLine>& lines);

// The box of the characters start ..< start + length of a line, widened by about two character
// widths on each side; none when no character of the span has a box of positive size.
std::optional<QRectF> box(const std::vector<QRectF>& characterBoxes, qsizetype start, qsizetype length);

} // namespace TextFindingPipeline
} // namespace KestruneKit

#pragma once

#include "kit/detection/Finding.h"
#include "kit/detection/RecognizedLine.h"
#include "kit/detection/TextMatch.h"

#include <optional>
#include <vector>

namespace KestruneKit {

// Turns recognised lines into findings: runs the text detectors on each line and boxes every
// match from its characters' boxes, widened so that a redaction covers the match with a margin
// but never the neighbouring characters of the same line, nor reaches past the middle of the gap
// to the lines above and below.
namespace TextFindingPipeline {

// The detectors' matches on one line, with the tokens the recogniser broke into words joined
// where the line's character boxes allow; by start position.
std::vector<TextMatch> matches(const RecognizedLine& line);

// Line by line in the order given, within a line by start position. A finding's box stops at the
// middle of the gap to any other of `lines` wholly above or below its own line's box that it
// overlaps in width.
std::vector<Finding> findings(const std::vector<RecognizedLine>& lines);

// The box of the characters start ..< start + length of a line, widened by about two character
// widths on each side; none when no character of the span has a box of positive size.
std::optional<QRectF> box(const std::vector<QRectF>& characterBoxes, qsizetype start, qsizetype length);

} // namespace TextFindingPipeline
} // namespace KestruneKit

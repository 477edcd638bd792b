#pragma once

#include "kit/detection/TextMatch.h"

#include <QRectF>
#include <QString>

#include <vector>

namespace KestruneKit {

// The text recogniser sometimes breaks one token into words: a space before a hyphen of a card
// number, a long key cut in two, an underscore read as a space. This finds the card numbers and
// keys that appear when neighbouring words of one line are read as one, so the usual detectors'
// patterns (and the card check digit) still decide what is a finding.
//
// Words are joined only across narrow gaps, measured on the character boxes: card numbers across
// gaps of up to a few characters (their check digit guards them), named keys across about one
// character, and the long high-entropy strings only across a gap narrower than a space, since
// ordinary words run together look random too. A line whose boxes do not match its characters is
// left alone, and wider gaps (another column) are never crossed.
namespace WordJoining {

// Matches on the line's own characters (ranges count its grapheme clusters) that span at least
// one joined gap; `characterBoxes` holds one box per character, a space's box having no width.
std::vector<TextMatch> matches(const QString& text, const std::vector<QRectF>& characterBoxes);

// Whether a match on the line crosses a gap wider than a few characters: the recogniser reads
// two columns side by side as one line with one space between them, and no finding spans two
// columns. False when the boxes do not match the line's characters.
bool crossesColumns(const QString& text, const std::vector<QRectF>& characterBoxes, TextMatch::Range range);

} // namespace WordJoining
} // namespace KestruneKit

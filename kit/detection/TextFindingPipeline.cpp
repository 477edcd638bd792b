#include "kit/detection/TextFindingPipeline.h"

#include "kit/core/Graphemes.h"
#include "kit/detection/TextDetectors.h"
#include "kit/detection/WordJoining.h"

#include <algorithm>

namespace KestruneKit::TextFindingPipeline {

namespace {

bool isValid(const QRectF& box)
{
    return box.width() > 0 && box.height() > 0;
}

} // namespace

std::optional<QRectF> box(const std::vector<QRectF>& characterBoxes, qsizetype start, qsizetype length)
{
    // The recogniser's character boxes hug the ink, so their union is the matched glyphs' ink: a
    // wider box would hide the words beside the match in a redaction, and the neighbours' boxes
    // would only bound a guess.
    const qsizetype end = std::min(start + length, qsizetype(characterBoxes.size()));
    std::optional<QRectF> u;
    for (qsizetype index = std::max<qsizetype>(start, 0); index < end; ++index) {
        const QRectF& character = characterBoxes[std::size_t(index)];
        if (isValid(character)) {
            u = u ? u->united(character) : character;
        }
    }
    if (!u) {
        return std::nullopt;
    }
    const QRectF clipped = u->intersected(QRectF(0, 0, 1, 1));
    if (!isValid(clipped)) {
        return std::nullopt;
    }
    return clipped;
}

std::vector<TextMatch> matches(const RecognizedLine& line)
{
    std::vector<TextMatch> found = TextDetectors::matches(line.text);
    if (line.characterBoxes && qsizetype(line.characterBoxes->size()) == graphemeClusters(line.text).size()) {
        // Tokens the recogniser broke into words, after the line's own matches so that a tie
        // keeps the reading as it stands.
        std::ranges::move(WordJoining::matches(line.text, *line.characterBoxes), std::back_inserter(found));
        std::erase_if(found, [&](const TextMatch& match) {
            return WordJoining::crossesColumns(line.text, *line.characterBoxes, match.range);
        });
        found = TextDetectors::resolveOverlaps(std::move(found));
    }
    return found;
}

std::vector<Finding> findings(const std::vector<RecognizedLine>& lines)
{
    std::vector<Finding> result;
    for (const RecognizedLine& line : lines) {
        const qsizetype n = graphemeClusters(line.text).size();
        if (n == 0) {
            continue;
        }
        const bool usableBoxes = line.characterBoxes && qsizetype(line.characterBoxes->size()) == n;
        for (const TextMatch& match : matches(line)) {
            const qsizetype start = match.range.lowerBound;
            const qsizetype length = match.range.count();
            std::optional<QRectF> matchBox;
            if (usableBoxes) {
                matchBox = box(*line.characterBoxes, start, length);
            }
            if (!matchBox) {
                const QRectF& whole = line.boundingBox;
                matchBox = QRectF(whole.x() + whole.width() * double(start) / double(n), whole.y(),
                                  whole.width() * double(length) / double(n), whole.height());
            }
            result.push_back(Finding{match.type, *matchBox, line.confidence * match.confidence, match.text, std::nullopt});
        }
    }
    return result;
}

} // namespace KestruneKit::TextFindingPipeline

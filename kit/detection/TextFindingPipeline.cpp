#include "kit/detection/TextFindingPipeline.h"

#include "kit/core/Graphemes.h"
#include "kit/detection/TextDetectors.h"
#include "kit/detection/WordJoining.h"

#include <algorithm>

namespace KestruneKit::TextFindingPipeline {

namespace {

constexpr double paddingShare = 0.15;

bool isValid(const QRectF& box)
{
    return box.width() > 0 && box.height() > 0;
}

// Boxes here have their origin at the bottom left, so top() is the lower edge and bottom() the
// upper edge of a QRectF.
double lowerEdge(const QRectF& box)
{
    return box.top();
}
double upperEdge(const QRectF& box)
{
    return box.bottom();
}

// `box` (a finding on `line`) kept from the middle of the gap to each other line wholly above or
// below `line` that it overlaps in width: a redaction of it leaves those lines' ink alone.
QRectF keptBetweenLines(QRectF box, const RecognizedLine& line, const std::vector<RecognizedLine>& lines)
{
    const QRectF& own = line.boundingBox;
    if (!isValid(own)) {
        return box;
    }
    double lower = lowerEdge(box);
    double upper = upperEdge(box);
    for (const RecognizedLine& other : lines) {
        const QRectF& theirs = other.boundingBox;
        if (&other == &line || !isValid(theirs) || theirs.right() <= box.left() || theirs.left() >= box.right()) {
            continue;
        }
        if (lowerEdge(theirs) >= upperEdge(own)) {
            upper = std::min(upper, (upperEdge(own) + lowerEdge(theirs)) / 2);
        } else if (upperEdge(theirs) <= lowerEdge(own)) {
            lower = std::max(lower, (upperEdge(theirs) + lowerEdge(own)) / 2);
        }
    }
    if (upper <= lower) {
        return box; // the line's own box is not where its findings lie: nothing to go by
    }
    box.setTop(lower);
    box.setBottom(upper);
    return box;
}

} // namespace

std::optional<QRectF> box(const std::vector<QRectF>& characterBoxes, qsizetype start, qsizetype length)
{
    const qsizetype count = qsizetype(characterBoxes.size());
    const qsizetype end = std::min(start + length, count);
    std::optional<qsizetype> first;
    qsizetype last = 0;
    QRectF u;
    for (qsizetype index = std::max<qsizetype>(start, 0); index < end; ++index) {
        const QRectF& character = characterBoxes[std::size_t(index)];
        if (!isValid(character)) {
            continue;
        }
        u = first ? u.united(character) : character;
        if (!first) {
            first = index;
        }
        last = index;
    }
    if (!first) {
        return std::nullopt;
    }
    const qsizetype leading = *first - start;
    const qsizetype trailing = start + length - 1 - last;

    // Several characters can carry one shared box: the step is twice that box's width per character.
    const QRectF& firstBox = characterBoxes[std::size_t(*first)];
    qsizetype sharingFirst = 0;
    for (qsizetype index = *first; index < count && characterBoxes[std::size_t(index)] == firstBox; ++index) {
        ++sharingFirst;
    }
    const QRectF& lastBox = characterBoxes[std::size_t(last)];
    qsizetype sharingLast = 0;
    for (qsizetype index = last; index >= 0 && characterBoxes[std::size_t(index)] == lastBox; --index) {
        ++sharingLast;
    }
    const double leftStep = 2 * (firstBox.width() / double(sharingFirst));
    const double rightStep = 2 * (lastBox.width() / double(sharingLast));

    double leftLimit = 0;
    double rightLimit = 1;
    for (qsizetype index = 0; index < count; ++index) {
        const QRectF& other = characterBoxes[std::size_t(index)];
        if ((index >= start && index < start + length) || !isValid(other)) {
            continue;
        }
        if (!(upperEdge(other) > lowerEdge(u) && lowerEdge(other) < upperEdge(u))) {
            continue;
        }
        if (other.right() <= u.left()) {
            leftLimit = std::max(leftLimit, other.right());
        } else if (other.left() >= u.right()) {
            rightLimit = std::min(rightLimit, other.left());
        } else {
            if (other.left() < u.left()) {
                leftLimit = std::max(leftLimit, u.left());
            }
            if (other.right() > u.right()) {
                rightLimit = std::min(rightLimit, u.right());
            }
        }
    }

    const double left = std::max(leftLimit, u.left() - leftStep * double(leading + 1));
    const double right = std::min(rightLimit, u.right() + rightStep * double(trailing + 1));
    const double pad = (left < u.left() || right > u.right()) ? paddingShare * u.height() : 0;
    const double minX = std::min(u.left(), left);
    const QRectF widened(minX, lowerEdge(u) - pad, std::max(u.right(), right) - minX, u.height() + 2 * pad);
    const QRectF clipped = widened.intersected(QRectF(0, 0, 1, 1));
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
            result.push_back(Finding{match.type, keptBetweenLines(*matchBox, line, lines),
                                     line.confidence * match.confidence, match.text, std::nullopt});
        }
    }
    return result;
}

} // namespace KestruneKit::TextFindingPipeline

#include "kit/detection/TextFindingPipeline.h"

#include "kit/core/Graphemes.h"
#include "kit/detection/TextDetectors.h"
#include "kit/detection/WordJoining.h"

#include <QRegularExpression>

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

// A finding's box on its line with the limits of the room around it: the ink of its characters,
// the box with its margin, and the room (normalised, origin bottom left) halfway to the
// neighbouring ink.
struct Placed {
    QRectF ink;
    QRectF box;
    double leftLimit = 0;
    double rightLimit = 1;
    double lowerLimit = 0;
    double upperLimit = 1;

    QRectF room() const { return QRectF(leftLimit, lowerLimit, rightLimit - leftLimit, upperLimit - lowerLimit); }
};

std::optional<Placed> placed(const std::vector<QRectF>& characterBoxes, qsizetype start, qsizetype length);

// `placed` (a finding on `line`) kept from the middle of the gap to each other line wholly above or
// below `line` that it overlaps in width, and to each line beside it on the same row: a redaction
// of it leaves those lines' ink alone.
Placed keptBetweenLines(Placed placed, const RecognizedLine& line, const std::vector<RecognizedLine>& lines)
{
    const QRectF& own = line.boundingBox;
    if (!isValid(own)) {
        return placed;
    }
    QRectF& box = placed.box;
    double lower = 0;
    double upper = 1;
    for (const RecognizedLine& other : lines) {
        const QRectF& theirs = other.boundingBox;
        if (&other == &line || !isValid(theirs)) {
            continue;
        }
        const bool sameRow = upperEdge(theirs) > lowerEdge(own) && lowerEdge(theirs) < upperEdge(own);
        if (sameRow) {
            if (theirs.left() >= placed.ink.right()) {
                placed.rightLimit = std::min(placed.rightLimit, (placed.ink.right() + theirs.left()) / 2);
            } else if (theirs.right() <= placed.ink.left()) {
                placed.leftLimit = std::max(placed.leftLimit, (theirs.right() + placed.ink.left()) / 2);
            }
            continue;
        }
        if (theirs.right() <= box.left() || theirs.left() >= box.right()) {
            continue;
        }
        if (lowerEdge(theirs) >= upperEdge(own)) {
            upper = std::min(upper, (upperEdge(own) + lowerEdge(theirs)) / 2);
        } else if (upperEdge(theirs) <= lowerEdge(own)) {
            lower = std::max(lower, (upperEdge(theirs) + lowerEdge(own)) / 2);
        }
    }
    const double left = std::min(placed.ink.left(), std::max(box.left(), placed.leftLimit));
    const double right = std::max(placed.ink.right(), std::min(box.right(), placed.rightLimit));
    box.setLeft(left);
    box.setRight(right);
    placed.leftLimit = std::min(placed.leftLimit, left);
    placed.rightLimit = std::max(placed.rightLimit, right);
    const double bottom = std::max(lowerEdge(box), lower);
    const double top = std::min(upperEdge(box), upper);
    if (top <= bottom) {
        return placed; // the line's own box is not where its findings lie: nothing to go by
    }
    box.setTop(bottom);
    box.setBottom(top);
    placed.lowerLimit = lower;
    placed.upperLimit = upper;
    return placed;
}

} // namespace

namespace {

std::optional<Placed> placed(const std::vector<QRectF>& characterBoxes, qsizetype start, qsizetype length)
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
        // Halfway to a neighbouring character: a redaction grown from the box past its margin
        // still leaves the neighbour's ink alone.
        if (other.right() <= u.left()) {
            leftLimit = std::max(leftLimit, (other.right() + u.left()) / 2);
        } else if (other.left() >= u.right()) {
            rightLimit = std::min(rightLimit, (u.right() + other.left()) / 2);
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
    return Placed{u, clipped, std::min(leftLimit, clipped.left()), std::max(rightLimit, clipped.right())};
}

} // namespace

std::optional<QRectF> box(const std::vector<QRectF>& characterBoxes, qsizetype start, qsizetype length)
{
    const std::optional<Placed> found = placed(characterBoxes, start, length);
    return found ? std::optional<QRectF>(found->box) : std::nullopt;
}

namespace {

// Whether the characters read as ordinary words ("here", "Will fit"): lower-case letters, the
// first of a word perhaps a capital, between spaces.
bool readsAsWords(const QString& text)
{
    static const QRegularExpression words(QStringLiteral("^(?: +[A-Z]?[a-z]+)+$"));
    return words.match(text).hasMatch();
}

} // namespace

std::vector<TextMatch> matches(const RecognizedLine& line)
{
    std::vector<TextMatch> found = TextDetectors::matches(line.text);
    const QStringList characters = graphemeClusters(line.text);
    if (line.characterBoxes && qsizetype(line.characterBoxes->size()) == characters.size()) {
        // Tokens the recogniser broke into words, after the line's own matches so that a tie
        // keeps the reading as it stands. A key that is whole as read is not lengthened by the
        // ordinary words after it: joined, "<key> here" still looks like a key.
        std::vector<TextMatch> joined = WordJoining::matches(line.text, *line.characterBoxes);
        std::erase_if(joined, [&](const TextMatch& longer) {
            return std::ranges::any_of(found, [&](const TextMatch& own) {
                if (own.type != longer.type || own.range.lowerBound != longer.range.lowerBound
                    || own.range.upperBound >= longer.range.upperBound) {
                    return false;
                }
                return readsAsWords(characters.mid(own.range.upperBound, longer.range.upperBound - own.range.upperBound)
                                        .join(QString()));
            });
        });
        std::ranges::move(joined, std::back_inserter(found));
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
            std::optional<Placed> matchBox;
            if (usableBoxes) {
                matchBox = placed(*line.characterBoxes, start, length);
            }
            if (!matchBox) {
                const QRectF& whole = line.boundingBox;
                const QRectF share(whole.x() + whole.width() * double(start) / double(n), whole.y(),
                                   whole.width() * double(length) / double(n), whole.height());
                matchBox = Placed{share, share};
            }
            const Placed kept = keptBetweenLines(*matchBox, line, lines);
            result.push_back(Finding{match.type, kept.box, line.confidence * match.confidence, match.text, std::nullopt,
                                     kept.room()});
        }
    }
    return result;
}

} // namespace KestruneKit::TextFindingPipeline

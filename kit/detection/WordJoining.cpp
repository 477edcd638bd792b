#include "kit/detection/WordJoining.h"

#include "kit/core/Graphemes.h"
#include "kit/detection/TextDetectors.h"

#include <algorithm>
#include <optional>

namespace KestruneKit::WordJoining {

namespace {

// Gap limits in median character widths.
constexpr double cardGap = 2.5;
constexpr double namedKeyGap = 1.3;
constexpr double highEntropyGap = 0.6;
// A card number with spaced hyphens is seven words; a token split more often is not one.
constexpr int maximumWordsJoined = 8;
constexpr double highEntropyConfidence = 0.6;

struct Word {
    qsizetype start = 0; // first character
    qsizetype end = 0;   // one past the last character
    std::optional<double> gapBefore; // in median character widths; none where it is not known
};

bool within(const Word& word, double limit)
{
    return word.gapBefore && *word.gapBefore <= limit;
}

double medianWidth(const std::vector<QRectF>& boxes)
{
    std::vector<double> widths;
    for (const QRectF& box : boxes) {
        if (box.width() > 0 && box.height() > 0) {
            widths.push_back(box.width());
        }
    }
    if (widths.empty()) {
        return 0;
    }
    std::ranges::nth_element(widths, widths.begin() + std::ptrdiff_t(widths.size() / 2));
    return widths[widths.size() / 2];
}

// The words of a line with the width of the gap before each; words not separated by exactly one
// recognised space, or without boxes at their edges, have no known gap.
std::vector<Word> words(const QStringList& characters, const std::vector<QRectF>& boxes, double unit)
{
    std::vector<Word> result;
    const qsizetype count = characters.size();
    qsizetype index = 0;
    while (index < count) {
        if (characters[index].trimmed().isEmpty()) {
            ++index;
            continue;
        }
        Word word{index, index, std::nullopt};
        while (word.end < count && !characters[word.end].trimmed().isEmpty()) {
            ++word.end;
        }
        if (!result.empty()) {
            const Word& previous = result.back();
            const QRectF& left = boxes[std::size_t(previous.end - 1)];
            const QRectF& right = boxes[std::size_t(word.start)];
            if (word.start == previous.end + 1 && left.width() > 0 && right.width() > 0) {
                word.gapBefore = std::max(0.0, right.left() - left.right()) / unit;
            }
        }
        result.push_back(word);
        index = word.end;
    }
    return result;
}

struct Joined {
    QString text;
    std::vector<qsizetype> origin; // line character of each joined character
};

// The words first ..= last with the spaces between them replaced by `joiner`; the joiner's
// characters map to the space they replace.
Joined join(const QStringList& characters, const std::vector<Word>& line, std::size_t first, std::size_t last,
            const QString& joiner)
{
    Joined joined;
    for (std::size_t w = first; w <= last; ++w) {
        if (w > first) {
            for (qsizetype i = 0; i < joiner.size(); ++i) {
                joined.origin.push_back(line[w].start - 1);
            }
            joined.text += joiner;
        }
        for (qsizetype i = line[w].start; i < line[w].end; ++i) {
            joined.origin.push_back(i);
            joined.text += characters[i];
        }
    }
    return joined;
}

} // namespace

bool crossesColumns(const QString& text, const std::vector<QRectF>& characterBoxes, TextMatch::Range range)
{
    const QStringList characters = graphemeClusters(text);
    const double unit = medianWidth(characterBoxes);
    if (qsizetype(characterBoxes.size()) != characters.size() || !(unit > 0)) {
        return false;
    }
    return std::ranges::any_of(words(characters, characterBoxes, unit), [&](const Word& word) {
        return word.start > range.lowerBound && word.start < range.upperBound && word.gapBefore && *word.gapBefore > cardGap;
    });
}

std::vector<TextMatch> matches(const QString& text, const std::vector<QRectF>& characterBoxes)
{
    const QStringList characters = graphemeClusters(text);
    if (qsizetype(characterBoxes.size()) != characters.size()) {
        return {};
    }
    const double unit = medianWidth(characterBoxes);
    if (!(unit > 0)) {
        return {};
    }
    const std::vector<Word> line = words(characters, characterBoxes, unit);

    std::vector<TextMatch> found;
    // `joinable` says whether the gap before a word may be crossed.
    const auto keep = [&](const Joined& joined, const TextMatch& match, std::size_t first, const auto& joinable) {
        // Joining only merges characters, so the detectors count no more of them than we did.
        if (match.range.upperBound > qsizetype(joined.origin.size()) || match.range.count() <= 0) {
            return;
        }
        const qsizetype start = joined.origin[std::size_t(match.range.lowerBound)];
        const qsizetype end = joined.origin[std::size_t(match.range.upperBound - 1)] + 1;
        // Only a match across a joined gap is new, and every gap it crosses must be narrow enough.
        bool crosses = false;
        for (std::size_t w = first + 1; w < line.size() && line[w].start <= end; ++w) {
            if (line[w].start > start && line[w].start < end) {
                crosses = true;
                if (!joinable(line[w])) {
                    return;
                }
            }
        }
        if (!crosses) {
            return;
        }
        QString recognised;
        for (qsizetype i = start; i < end; ++i) {
            recognised += characters[i];
        }
        found.push_back(TextMatch{match.type, TextMatch::Range{start, end}, recognised, match.confidence});
    };

    for (std::size_t first = 0; first < line.size(); ++first) {
        for (std::size_t last = first + 1; last < line.size() && last < first + maximumWordsJoined; ++last) {
            if (!within(line[last], cardGap)) {
                break;
            }
            const auto narrowerThan = [&](double limit) { return [&, limit](const Word& word) { return within(word, limit); }; };
            const Joined tight = join(characters, line, first, last, QString());
            for (const TextMatch& match : TextDetectors::cardNumbers(tight.text)) {
                keep(tight, match, first, narrowerThan(cardGap));
            }
            for (const TextMatch& match : TextDetectors::tokens(tight.text)) {
                keep(tight, match, first, narrowerThan(match.confidence > highEntropyConfidence ? namedKeyGap : highEntropyGap));
            }
            // An address is joined only where the gap touches its punctuation, so that the word
            // after an address never becomes part of its domain.
            const auto besidePunctuation = [&](const Word& word) {
                const auto punctuation = [](const QString& character) {
                    return character == QLatin1String(".") || character == QLatin1String("@") || character == QLatin1String("-");
                };
                return within(word, namedKeyGap)
                    && (punctuation(characters[word.start]) || punctuation(characters[word.start - 2]));
            };
            for (const TextMatch& match : TextDetectors::emailAddresses(tight.text)) {
                keep(tight, match, first, besidePunctuation);
            }
            // An underscore on the baseline is easily lost, leaving a gap of one character. (Not
            // in addresses: a lost underscore and a space before the name look alike there.)
            const Joined underscored = join(characters, line, first, last, QStringLiteral("_"));
            for (const TextMatch& match : TextDetectors::tokens(underscored.text)) {
                if (match.confidence > highEntropyConfidence) {
                    keep(underscored, match, first, narrowerThan(namedKeyGap));
                }
            }
        }
    }
    return found;
}

} // namespace KestruneKit::WordJoining

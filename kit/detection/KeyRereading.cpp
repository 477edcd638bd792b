#include "kit/detection/KeyRereading.h"

#include "kit/core/Graphemes.h"
#include "kit/detection/TextFindingPipeline.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace KestruneKit::KeyRereading {

namespace {

constexpr double marginShare = 0.3;      // of the line's height, on every side
constexpr double wantedLineHeight = 40;  // pixels; the recogniser reads small text poorly
constexpr double largestScale = 4;

bool usable(const RecognizedLine& line)
{
    return line.characterBoxes && qsizetype(line.characterBoxes->size()) == graphemeClusters(line.text).size();
}

// Every finding of `before` has one of its kind, at least as sure, on an overlapping box in
// `after`: a long random-looking run that swallows a named key loses it.
bool keepsFindings(const std::vector<Finding>& before, const std::vector<Finding>& after)
{
    return std::ranges::all_of(before, [&](const Finding& old) {
        return std::ranges::any_of(after, [&](const Finding& now) {
            const QRectF overlap = now.boundingBox.intersected(old.boundingBox);
            return now.type == old.type && now.confidence >= old.confidence && overlap.width() > 0 && overlap.height() > 0;
        });
    });
}

// The union of the valid boxes of `count` characters from `start`: where the key's own characters
// are. Its finding box is widened as a redaction's margin and would also take the spaces and
// punctuation around the key.
std::optional<QRectF> charactersBox(const std::vector<QRectF>& boxes, qsizetype start, qsizetype count)
{
    std::optional<QRectF> united;
    for (qsizetype index = start; index < start + count; ++index) {
        const QRectF& character = boxes[std::size_t(index)];
        if (character.width() > 0 && character.height() > 0) {
            united = united ? united->united(character) : character;
        }
    }
    return united;
}

// `box` cut to the height of `line` where the two overlap (both with the origin bottom-left).
QRectF withinLine(QRectF box, const QRectF& line)
{
    const double lower = std::max(box.top(), line.top());
    const double upper = std::min(box.bottom(), line.bottom());
    if (line.height() > 0 && upper > lower) {
        box.setTop(lower);
        box.setBottom(upper);
    }
    return box;
}

} // namespace

bool looksLikeKey(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"((?=[A-Za-z0-9+/_=-]*[0-9])(?=[A-Za-z0-9+/_=-]*[A-Za-z])[A-Za-z0-9+/_=-]{16,})"
        R"(|(?<![A-Za-z0-9])(?:AKIA|ASIA|gh[pousr]_|github_pat_|xox[bp]-|eyJ))"
        R"(|(?i:key|token|secret))"
        R"(|[A-Za-z0-9_-]{8,} ?\. ?[A-Za-z0-9_-]{8,})"));
    return pattern.match(text).hasMatch();
}

std::optional<QRect> lineRect(const QRectF& lineBox, QSize imageSize)
{
    const double width = imageSize.width();
    const double height = imageSize.height();
    const double margin = marginShare * lineBox.height() * height;
    const QRectF pixels(lineBox.x() * width - margin, (1 - lineBox.y() - lineBox.height()) * height - margin,
                        lineBox.width() * width + 2 * margin, lineBox.height() * height + 2 * margin);
    if (!std::isfinite(pixels.x()) || !std::isfinite(pixels.y()) || !std::isfinite(pixels.width())
        || !std::isfinite(pixels.height())) {
        return std::nullopt;
    }
    const QRect rect = pixels.toAlignedRect().intersected(QRect(QPoint(0, 0), imageSize));
    if (rect.isEmpty()) {
        return std::nullopt;
    }
    return rect;
}

QImage prepared(const QImage& image, const QRect& rect)
{
    QImage piece = image.copy(rect).convertToFormat(QImage::Format_Grayscale8);
    if (piece.isNull()) {
        return piece;
    }
    // The ground is what most of the piece shows; the recogniser wants dark ink on it.
    std::vector<int> histogram(256, 0);
    for (int y = 0; y < piece.height(); ++y) {
        const uchar* row = piece.constScanLine(y);
        for (int x = 0; x < piece.width(); ++x) {
            ++histogram[row[x]];
        }
    }
    const long long half = (long long)(piece.width()) * piece.height() / 2;
    long long seen = 0;
    int median = 0;
    while (median < 255 && (seen += histogram[std::size_t(median)]) < half) {
        ++median;
    }
    if (median < 128) {
        piece.invertPixels();
    }
    const double lineHeight = rect.height() / (1 + 2 * marginShare);
    const double scale = std::clamp(wantedLineHeight / lineHeight, 1.0, largestScale);
    if (scale > 1) {
        piece = piece.scaled(int(std::lround(piece.width() * scale)), int(std::lround(piece.height() * scale)),
                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return piece;
}

RecognizedLine merged(const RecognizedLine& first, const RecognizedLine& second)
{
    if (!usable(first) || !usable(second)) {
        return first;
    }
    RecognizedLine line = first;
    std::vector<Finding> kept = TextFindingPipeline::findings({line});
    for (const TextMatch& key : TextFindingPipeline::matches(second)) {
        if (key.type != FindingType::apiKey) {
            continue; // the key alphabet reads other kinds no better than the page reading
        }
        const auto keyBox = charactersBox(*second.characterBoxes, key.range.lowerBound, key.range.count());
        if (!keyBox) {
            continue;
        }
        // The characters of the line whose middles lie over the key.
        const QStringList characters = graphemeClusters(line.text);
        const std::vector<QRectF>& boxes = *line.characterBoxes;
        qsizetype from = -1;
        qsizetype to = -1;
        for (qsizetype index = 0; index < characters.size(); ++index) {
            const double middle = boxes[std::size_t(index)].center().x();
            if (middle >= keyBox->left() && middle <= keyBox->right()) {
                from = from < 0 ? index : from;
                to = index + 1;
            }
        }
        if (from < 0) {
            continue;
        }
        RecognizedLine candidate = line;
        candidate.text = characters.mid(0, from).join(QString()) + key.text + characters.mid(to).join(QString());
        std::vector<QRectF> candidateBoxes(boxes.begin(), boxes.begin() + from);
        // The second reading's piece reaches into the gaps to the lines above and below, and its
        // boxes may take that height; the key's characters lie within the line's box.
        for (qsizetype index = key.range.lowerBound; index < key.range.upperBound; ++index) {
            candidateBoxes.push_back(withinLine((*second.characterBoxes)[std::size_t(index)], first.boundingBox));
        }
        candidateBoxes.insert(candidateBoxes.end(), boxes.begin() + to, boxes.end());
        candidate.characterBoxes = std::move(candidateBoxes);
        if (!usable(candidate)) {
            continue; // the key's characters joined with their neighbours into other clusters
        }
        const std::vector<Finding> found = TextFindingPipeline::findings({candidate});
        const bool showsKey = std::ranges::any_of(found, [&](const Finding& finding) {
            return finding.type == FindingType::apiKey && finding.matchedText == key.text;
        });
        if (showsKey && keepsFindings(kept, found)) {
            line = std::move(candidate);
            kept = found;
        }
    }
    return line;
}

} // namespace KestruneKit::KeyRereading

#include "kit/detection/TextDetectors.h"

#include "kit/core/Graphemes.h"
#include "kit/core/Precondition.h"
#include "kit/detection/Luhn.h"
#include "platform/phonenumbers/PhoneNumberFinder.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace KestruneKit::TextDetectors {

namespace {

constexpr double cardGroupedConfidence = 0.95;
constexpr double cardUngroupedConfidence = 0.8;
constexpr double emailConfidence = 0.95;
constexpr double phoneConfidence = 0.85;
constexpr qsizetype phoneMinimumDigits = 10;
constexpr double signedTokenConfidence = 0.98;
constexpr double vendorTokenConfidence = 0.95;
constexpr double highEntropyConfidence = 0.6;
constexpr double highEntropyMinimum = 3.5;

enum class Pattern { card, email, signedToken, cloudKey, sourceHostingToken, chatToken, highEntropy };

// `\d` stands for any Unicode decimal digit, as in ICU's syntax; the explicit classes stay ASCII.
QString patternText(Pattern pattern)
{
    switch (pattern) {
    case Pattern::card:
        return QStringLiteral(R"((?<!\d)(?<!\d[ -])\d(?:[ -]?\d){12,18}(?![ -]?\d))");
    case Pattern::email:
        return QStringLiteral(
            R"((?<![A-Za-z0-9.!#$%&*+/=?^_`{|}~@-])[A-Za-z0-9!#$%&*+/=?^_`{|}~-](?:[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]*[A-Za-z0-9!#$%&'*+/=?^_`{|}~-])?@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\.(?:[Xx][Nn]--[A-Za-z0-9-]*[A-Za-z0-9]|[A-Za-z]{2,})(?![A-Za-z0-9@-]|\.[A-Za-z0-9]))");
    case Pattern::signedToken:
        return QStringLiteral(
            R"((?<![A-Za-z0-9_+/.-])[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*(?![A-Za-z0-9_+/=-])(?!\.[A-Za-z0-9_-]))");
    case Pattern::cloudKey:
        // The provider's long-term and temporary access-key identifier prefixes.
        return QStringLiteral(R"((?<![A-Za-z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9]))");
    case Pattern::sourceHostingToken:
        // Server-to-server tokens (which may grow and carry dots), the five classic token
        // types (personal, OAuth, user-to-server, server-to-server, refresh), and fine-grained
        // personal tokens.
        return QStringLiteral(
            R"((?<![A-Za-z0-9_-])(?:ghs_[A-Za-z0-9._-]{35,}[A-Za-z0-9_-](?![A-Za-z0-9_-])|gh[pousr]_[A-Za-z0-9_]{36,255}(?![A-Za-z0-9_-])|github_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59}(?![A-Za-z0-9_-])))");
    case Pattern::chatToken:
        // Bot and user tokens.
        return QStringLiteral(
            R"((?<![A-Za-z0-9-])xox[bp]-[0-9]{10,13}-[0-9]{10,13}(?:-[0-9]{10,13})?-[A-Za-z0-9]{24,34}(?![A-Za-z0-9-]))");
    case Pattern::highEntropy:
        return QStringLiteral(R"((?<![A-Za-z0-9+/_-])[A-Za-z0-9+/_-]{32,}={0,2}(?![A-Za-z0-9+/_=-]))");
    }
    return {};
}

// Compiled once per thread: a QRegularExpression is reentrant, not safe to share across threads.
const QRegularExpression& regex(Pattern pattern)
{
    thread_local std::vector<std::optional<QRegularExpression>> compiled(std::size_t(Pattern::highEntropy) + 1);
    std::optional<QRegularExpression>& slot = compiled[std::size_t(pattern)];
    if (!slot) {
        slot.emplace(patternText(pattern), QRegularExpression::UseUnicodePropertiesOption);
        precondition(slot->isValid(), "a text detector's pattern does not compile");
        slot->optimize();
    }
    return *slot;
}

// Where each character (grapheme cluster) of a text starts, in UTF-16 offsets, and its end.
class CharacterIndex {
public:
    explicit CharacterIndex(const QString& text)
    {
        qsizetype offset = 0;
        m_boundaries.push_back(0);
        for (const QString& cluster : graphemeClusters(text)) {
            offset += cluster.size();
            m_boundaries.push_back(offset);
        }
    }

    // The character range of a UTF-16 range; none when it would split a character.
    std::optional<TextMatch::Range> range(qsizetype start, qsizetype length) const
    {
        const auto lower = std::ranges::lower_bound(m_boundaries, start);
        const auto upper = std::ranges::lower_bound(m_boundaries, start + length);
        if (lower == m_boundaries.end() || *lower != start || upper == m_boundaries.end() || *upper != start + length) {
            return std::nullopt;
        }
        return TextMatch::Range{lower - m_boundaries.begin(), upper - m_boundaries.begin()};
    }

private:
    std::vector<qsizetype> m_boundaries;
};

struct RawMatch {
    qsizetype start;
    qsizetype length;
    QString text;
};

std::vector<RawMatch> rawMatches(Pattern pattern, const QString& text)
{
    std::vector<RawMatch> found;
    QRegularExpressionMatchIterator iterator = regex(pattern).globalMatch(text);
    while (iterator.hasNext()) {
        const QRegularExpressionMatch match = iterator.next();
        found.push_back({match.capturedStart(), match.capturedLength(), match.captured()});
    }
    return found;
}

void append(std::vector<TextMatch>& matches, const CharacterIndex& index, FindingType type, const RawMatch& raw,
            double confidence)
{
    if (const auto range = index.range(raw.start, raw.length)) {
        matches.push_back(TextMatch{type, *range, raw.text, confidence});
    }
}

bool isCardGrouping(const QString& matched)
{
    std::vector<qsizetype> lengths;
    qsizetype run = 0;
    for (const QChar character : matched) {
        if (character == QLatin1Char(' ') || character == QLatin1Char('-')) {
            if (run > 0) {
                lengths.push_back(run);
            }
            run = 0;
        } else {
            ++run;
        }
    }
    if (run > 0) {
        lengths.push_back(run);
    }
    return lengths == std::vector<qsizetype>{4, 4, 4, 4} || lengths == std::vector<qsizetype>{4, 6, 5};
}

// The header piece of a three-part token decoded as a JSON object with at least one entry.
std::optional<QJsonObject> tokenHeader(const QString& piece)
{
    QString base64 = piece;
    base64.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    switch (base64.size() % 4) {
    case 1:
        return std::nullopt;
    case 2:
        base64.append(QStringLiteral("=="));
        break;
    case 3:
        base64.append(QLatin1Char('='));
        break;
    default:
        break;
    }
    const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject() || document.object().isEmpty()) {
        return std::nullopt;
    }
    return document.object();
}

// The recogniser mixes up 0 and O, and 1, l and I. A header is a small JSON object of names and
// plain values, so every four of its base64 characters decode to the characters such a header
// is written in: for each four, only the mix-ups that do are kept, and at most `lookAlikeTries`
// whole headers made of them are decoded (a header read with every look-alike wrong needs fewer
// than a hundred).
constexpr int lookAlikeTries = 256;

QString lookAlikes(QChar character)
{
    // The character as read comes first.
    QString alikes(character);
    for (const QString& group : {QStringLiteral("0O"), QStringLiteral("1lI")}) {
        if (group.contains(character)) {
            alikes += QString(group).remove(character);
        }
    }
    return alikes;
}

bool decodesToText(const QString& quantum)
{
    QString padded = quantum;
    while (padded.size() % 4 != 0) {
        padded.append(QLatin1Char('='));
    }
    const auto bytes = QByteArray::fromBase64Encoding(padded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    static const QByteArray headerCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789{}[]\":,._-+/= ");
    return bytes && std::ranges::all_of(*bytes, [](char byte) { return headerCharacters.contains(byte); });
}

// A header piece and the object it decodes to.
struct ReadHeader {
    QString piece;
    QJsonObject header;
};

// The reading of the piece whose header decodes: the piece as read where it does, else the first
// reading with look-alikes swapped that does.
std::optional<ReadHeader> tokenHeaderAllowingLookAlikes(const QString& piece)
{
    if (auto header = tokenHeader(piece)) {
        return ReadHeader{piece, *header};
    }
    QString base64 = piece;
    base64.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    if (base64.size() % 4 == 1) {
        return std::nullopt;
    }
    // The readings of each four characters that decode to text.
    std::vector<QStringList> choices;
    for (qsizetype at = 0; at < base64.size(); at += 4) {
        QStringList readings{QString()};
        for (const QChar character : base64.mid(at, 4)) {
            QStringList longer;
            for (const QString& reading : std::as_const(readings)) {
                for (const QChar alike : lookAlikes(character)) {
                    longer.append(reading + alike);
                }
            }
            readings = longer;
        }
        readings.removeIf([](const QString& reading) { return !decodesToText(reading); });
        if (readings.isEmpty()) {
            return std::nullopt;
        }
        choices.push_back(readings);
    }
    // Odometer over the choices, the reading as recognised first wherever it is one of them.
    std::vector<qsizetype> wheel(choices.size(), 0);
    for (int tries = 0; tries < lookAlikeTries; ++tries) {
        QString candidate;
        for (std::size_t i = 0; i < choices.size(); ++i) {
            candidate += choices[i][wheel[i]];
        }
        candidate.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
        if (candidate != piece) {
            if (auto header = tokenHeader(candidate)) {
                return ReadHeader{candidate, *header};
            }
        }
        std::size_t i = 0;
        while (i < wheel.size() && ++wheel[i] == choices[i].size()) {
            wheel[i++] = 0;
        }
        if (i == wheel.size()) {
            break;
        }
    }
    return std::nullopt;
}

// The token as its header decodes (look-alikes read wrong in the header put right), when it is a
// signed token, or an unsigned one; none otherwise.
std::optional<QString> signedTokenReading(const QString& matched)
{
    QStringList pieces = matched.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (pieces.size() != 3) {
        return std::nullopt;
    }
    const std::optional<ReadHeader> read = tokenHeaderAllowingLookAlikes(pieces[0]);
    if (!read || !read->header.contains(QStringLiteral("alg"))) {
        return std::nullopt;
    }
    pieces[0] = read->piece;
    if (!pieces[2].isEmpty()) {
        return pieces.join(QLatin1Char('.'));
    }
    // Without a signature only an unsigned token is one.
    const QJsonValue algorithm = read->header.value(QStringLiteral("alg"));
    if (algorithm.isString() && algorithm.toString() == QStringLiteral("none")) {
        return pieces.join(QLatin1Char('.'));
    }
    return std::nullopt;
}

QString defaultRegion()
{
    const QLocale::Territory territory = QLocale().territory();
    const QString code = territory == QLocale::AnyTerritory ? QString() : QLocale::territoryToCode(territory);
    return code.size() == 2 ? code : QStringLiteral("ZZ");
}

} // namespace

std::vector<TextMatch> cardNumbers(const QString& text)
{
    const CharacterIndex index(text);
    std::vector<TextMatch> matches;
    for (const RawMatch& raw : rawMatches(Pattern::card, text)) {
        QString digits = raw.text;
        digits.remove(QLatin1Char(' ')).remove(QLatin1Char('-'));
        if (digits.size() < 13 || digits.size() > 19 || !Luhn::isValid(digits)) {
            continue;
        }
        append(matches, index, FindingType::creditCard, raw,
               isCardGrouping(raw.text) ? cardGroupedConfidence : cardUngroupedConfidence);
    }
    return matches;
}

std::vector<TextMatch> emailAddresses(const QString& text)
{
    const CharacterIndex index(text);
    std::vector<TextMatch> matches;
    for (const RawMatch& raw : rawMatches(Pattern::email, text)) {
        append(matches, index, FindingType::email, raw, emailConfidence);
    }
    return matches;
}

namespace {

// A number joined by a hyphen, slash, dot or underscore to letters or digits is part of a longer
// code ("INV-2024-000318", "KS-4155552671"), or touches letters directly.
bool gluedToCode(const QString& text, qsizetype start, qsizetype end)
{
    const auto joiner = [](QChar c) {
        return c == QLatin1Char('-') || c == QLatin1Char('/') || c == QLatin1Char('.') || c == QLatin1Char('_')
            || c == QLatin1Char('#');
    };
    if (start >= 1 && text[start - 1].isLetter()) {
        return true;
    }
    if (start >= 2 && joiner(text[start - 1]) && text[start - 2].isLetterOrNumber()) {
        return true;
    }
    if (end < text.size() && text[end].isLetter()) {
        return true;
    }
    return end + 1 < text.size() && joiner(text[end]) && text[end + 1].isLetterOrNumber();
}

} // namespace

std::vector<TextMatch> phoneNumbers(const QString& text)
{
    const CharacterIndex index(text);
    std::vector<TextMatch> matches;
    for (const auto& found : KestrunePlatform::PhoneNumberFinder::find(text, defaultRegion())) {
        if (gluedToCode(text, found.start, found.start + found.length)) {
            continue;
        }
        const QString matched = text.mid(found.start, found.length);
        const QList<uint> scalars = matched.toUcs4();
        const auto digits = std::ranges::count_if(scalars, [](uint scalar) { return QChar::isDigit(scalar); });
        if (digits >= phoneMinimumDigits) {
            append(matches, index, FindingType::phone, RawMatch{found.start, found.length, matched}, phoneConfidence);
        }
    }
    return matches;
}

std::vector<TextMatch> tokens(const QString& text)
{
    const CharacterIndex index(text);
    std::vector<TextMatch> matches;
    for (const RawMatch& raw : rawMatches(Pattern::signedToken, text)) {
        // The token is matched as the reading that decoded, which is what a copy of it gives.
        if (const std::optional<QString> reading = signedTokenReading(raw.text)) {
            append(matches, index, FindingType::apiKey, RawMatch{raw.start, raw.length, *reading}, signedTokenConfidence);
        }
    }
    for (const Pattern vendor : {Pattern::cloudKey, Pattern::sourceHostingToken, Pattern::chatToken}) {
        for (const RawMatch& raw : rawMatches(vendor, text)) {
            append(matches, index, FindingType::apiKey, raw, vendorTokenConfidence);
        }
    }
    const std::size_t namedCount = matches.size();
    for (const RawMatch& raw : rawMatches(Pattern::highEntropy, text)) {
        if (entropy(raw.text) < highEntropyMinimum) {
            continue;
        }
        const auto range = index.range(raw.start, raw.length);
        if (!range) {
            continue;
        }
        const bool overlapsNamed = std::any_of(matches.begin(), matches.begin() + std::ptrdiff_t(namedCount),
                                               [&](const TextMatch& named) { return named.range.overlaps(*range); });
        if (!overlapsNamed) {
            matches.push_back(TextMatch{FindingType::apiKey, *range, raw.text, highEntropyConfidence});
        }
    }
    std::ranges::stable_sort(matches, {}, [](const TextMatch& match) { return match.range.lowerBound; });
    return matches;
}

double entropy(const QString& text)
{
    const QStringList characters = graphemeClusters(text);
    if (characters.isEmpty()) {
        return 0;
    }
    QHash<QString, int> counts;
    for (const QString& character : characters) {
        ++counts[character];
    }
    const double n = double(characters.size());
    double bits = 0;
    for (const int count : std::as_const(counts)) {
        const double p = count / n;
        bits -= p * std::log2(p);
    }
    return bits;
}

std::vector<TextMatch> matches(const QString& text)
{
    std::vector<TextMatch> all;
    for (auto* detector : {&cardNumbers, &emailAddresses, &phoneNumbers, &tokens}) {
        std::ranges::move(detector(text), std::back_inserter(all));
    }
    return resolveOverlaps(std::move(all));
}

std::vector<TextMatch> resolveOverlaps(std::vector<TextMatch> all)
{
    std::ranges::stable_sort(all, [](const TextMatch& a, const TextMatch& b) {
        if (a.confidence != b.confidence) {
            return a.confidence > b.confidence;
        }
        return a.range.count() > b.range.count();
    });
    std::vector<TextMatch> kept;
    for (TextMatch& match : all) {
        if (std::ranges::none_of(kept, [&](const TextMatch& other) { return other.range.overlaps(match.range); })) {
            kept.push_back(std::move(match));
        }
    }
    std::ranges::sort(kept, {}, [](const TextMatch& match) { return match.range.lowerBound; });
    return kept;
}

} // namespace KestruneKit::TextDetectors

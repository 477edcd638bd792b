#include "kit/detection/TextFindingPipeline.h"
#include "kit/detection/WordJoining.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

constexpr double width = 0.01;   // one character
constexpr double advance = 0.012; // character plus letter spacing

// A recognised line laid out like screen text: every character `width` wide, letters
// `advance` apart, and each space (a box of no width, as the recogniser gives a word gap)
// leaving the gap given for it, in character widths, from the table in order.
RecognizedLine line(const QString& text, const std::vector<double>& gaps)
{
    RecognizedLine result{text, QRectF(0, 0.5, 1, 0.02), 1.0, std::vector<QRectF>{}};
    double x = 0.01;
    std::size_t gap = 0;
    for (const QChar character : text) {
        if (character == QLatin1Char(' ')) {
            const double wide = gap < gaps.size() ? gaps[gap++] : 1.0;
            const double right = x - (advance - width) + wide * width;
            result.characterBoxes->push_back(QRectF((x - (advance - width) + right) / 2, 0.5, 0, 0.02));
            x = right;
        } else {
            result.characterBoxes->push_back(QRectF(x, 0.5, width, 0.02));
            x += advance;
        }
    }
    return result;
}

struct Case {
    const char* name;
    QString text;
    std::vector<double> gaps; // in character widths, one per space
    std::optional<FindingType> expected; // the one finding, or none
    QString shown = {};                  // its text, when not the end of the line
};

TEST(WordJoiningTest, TokensSplitByTheRecogniserAreFoundAcrossNarrowGapsOnly)
{
    const QString secret = QStringLiteral("NHY5weHMjabDXySr1yiQ7VB2jsGxyxRo25xY0bGFUrrT4BSi");
    const std::vector<Case> cases{
        {"cloud key cut in two", QStringLiteral("key: AKIAY5A71VUA SEW65YNY"), {0.8, 0.2}, FindingType::apiKey},
        {"cloud key halves in two columns", QStringLiteral("key: AKIAY5A71VUA SEW65YNY"), {0.8, 12}, std::nullopt},
        {"chat token split at its hyphens",
         QStringLiteral("xoxb-476342267925 - 0360582031456 -95J2c7ABt6AY3D2esFegFdkm"), {0.2, 0.2, 0.2},
         FindingType::apiKey},
        {"source-hosting token whose underscore was lost",
         QStringLiteral("gho J8Fi3WANEwtuUGjg3XQcAg9evbdaviiwMB3W"), {1.0}, FindingType::apiKey},
        {"long secret cut in two", secret.left(17) + " " + secret.mid(17), {0.3}, FindingType::apiKey},
        {"two random words a space apart", secret.left(17) + " " + secret.mid(17), {0.9}, std::nullopt},
        {"a sentence read as one word", QStringLiteral("The quick brown fox jumps over the lazy dog"),
         {0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8}, std::nullopt},
        {"card with a space before a hyphen", QStringLiteral("4111-1111 -1111-1111"), {0.3}, FindingType::creditCard},
        {"card with spaced hyphens", QStringLiteral("5552 - 0522 - 6727 - 7764"), {0.9, 0.9, 0.9, 0.9, 0.9, 0.9},
         FindingType::creditCard},
        {"card digits failing the check", QStringLiteral("4111-1111 -1111-1112"), {0.3}, std::nullopt},
        {"card halves in two columns", QStringLiteral("4111 1111 1111 1111"), {0.9, 20, 0.9}, std::nullopt},
        {"card halves a wide gap apart", QStringLiteral("4111-1111 -1111-1111"), {3.5}, std::nullopt},
        {"address with spaces after its dots", QStringLiteral("finance@northwind. example. com"), {0.3, 0.3},
         FindingType::email},
        {"address after a word", QStringLiteral("mail anna b@uni-example.de"), {0.8, 1.0}, FindingType::email,
         QStringLiteral("b@uni-example.de")},
        {"address followed by a word", QStringLiteral("write to foo@example.com today"), {0.8, 0.8, 0.3},
         FindingType::email, QStringLiteral("foo@example.com")},
    };
    for (const Case& test : cases) {
        const RecognizedLine recognised = line(test.text, test.gaps);
        const std::vector<Finding> findings = TextFindingPipeline::findings({recognised});
        if (test.expected) {
            ASSERT_EQ(findings.size(), 1u) << test.name;
            EXPECT_EQ(findings[0].type, *test.expected) << test.name;
            // The finding shows the text as it was read, and its box covers every piece.
            const QString shown = *findings[0].matchedText;
            if (test.shown.isEmpty()) {
                EXPECT_TRUE(test.text.endsWith(shown)) << test.name << ": " << shown.toStdString();
                const QRectF& last = recognised.characterBoxes->back();
                EXPECT_GE(findings[0].boundingBox.right(), last.right()) << test.name;
            } else {
                EXPECT_EQ(shown, test.shown) << test.name;
            }
        } else {
            EXPECT_TRUE(findings.empty()) << test.name << ": " << findings.size();
        }
    }
}

TEST(WordJoiningTest, LinesWithoutMatchingBoxesAndWholeMatchesAreLeftAlone)
{
    RecognizedLine recognised = line(QStringLiteral("AKIAY5A71VUA SEW65YNY"), {0.2});
    recognised.characterBoxes->pop_back();
    EXPECT_TRUE(WordJoining::matches(recognised.text, *recognised.characterBoxes).empty());

    // A match the line holds without joining is not repeated.
    const RecognizedLine whole = line(QStringLiteral("AKIAY5A71VUASEW65YNY and more"), {0.2, 0.2});
    EXPECT_TRUE(WordJoining::matches(whole.text, *whole.characterBoxes).empty());
    EXPECT_EQ(TextFindingPipeline::findings({whole}).size(), 1u);
}

} // namespace
} // namespace KestruneKit

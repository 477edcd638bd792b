#include "kit/detection/KeyRereading.h"

#include "kit/detection/TextFindingPipeline.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

// Tokens are put together from pieces so that no whole key sits in the source.
const QString hostingKey = QStringLiteral("gh") + QStringLiteral("p_") + "Vz6T3j17Udw1RD8Af1QkNTohNKbztQ3MUF72";
const QString cloudKey = QStringLiteral("AK") + QStringLiteral("IA") + "4NEBAMBC10T1MMWT";

// A reading of `text` in evenly spaced characters of one step each from `left`; a space has a
// box of no width in its gap, as the recogniser gives it.
RecognizedLine reading(const QString& text, double left = 0.05, double step = 0.01)
{
    std::vector<QRectF> boxes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const double x = left + step * double(i);
        boxes.push_back(text[i] == QLatin1Char(' ') ? QRectF(x + step / 2, 0.5, 0, 0.02) : QRectF(x, 0.5, step * 0.8, 0.02));
    }
    return RecognizedLine{text, QRectF(left, 0.5, step * double(text.size()), 0.02), 0.9, boxes};
}

std::vector<QString> keys(const RecognizedLine& line)
{
    std::vector<QString> found;
    for (const Finding& finding : TextFindingPipeline::findings({line})) {
        found.push_back(rawValue(finding.type) + ":" + finding.matchedText.value_or(QString()));
    }
    return found;
}

TEST(KeyRereadingTest, LinesThatLookAsIfTheyHoldAKey)
{
    const std::vector<std::pair<QString, bool>> table{
        {"x9Kd W3aB4nYc Q8sEXkfHt pQ7vTr2LmZ", false},   // short pieces only
        {"pQ7vTr2LmZx9KdW3 and more", true},             // a long run of letters and digits
        {"internationalisation", false},                 // a long word has no digit
        {"AKIA4NEBAMB", true},                           // a prefix
        {"the xoxb- prefix", true},
        {"eyJhbGci0iJIUZI1NiJ9 .eyJzdWIi0i", true},
        {"Access token:", true},                         // a label
        {"SECRET", true},
        {"header.payload8 .signature", true},            // base64 pieces joined by dots
        {"see example.com/contact", false},
        {"the quarterly report meeting moved to Thursday", false},
        {"card 4111 1111 1111 1111", false},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(KeyRereading::looksLikeKey(text), expected) << text.toStdString();
    }
}

TEST(KeyRereadingTest, KeysOfTheSecondReadingReplaceOnlyWhatTheyCover)
{
    const QString broken = QString(hostingKey).replace(20, 1, QLatin1Char(':')); // a character out of the alphabet
    struct Case {
        const char* name;
        RecognizedLine first;
        RecognizedLine second;
        QString expectedText;
        std::vector<QString> expectedFindings;
    };
    const std::vector<Case> cases{
        {"a broken key is read whole", reading("token = " + broken + " ok"), reading("token = " + hostingKey + " ok"),
         "token = " + hostingKey + " ok", {"apiKey:" + hostingKey}},
        {"an address beside the key stays as first read", reading("ana@example.com " + broken),
         reading("anaQexample.com " + hostingKey), "ana@example.com " + hostingKey,
         {"email:ana@example.com", "apiKey:" + hostingKey}},
        {"a run that swallows a named key is refused", reading("key id " + cloudKey + " expires soon"),
         reading("key1id7" + cloudKey + "5expires9soon"), "key id " + cloudKey + " expires soon", {"apiKey:" + cloudKey}},
        {"a second reading without a key changes nothing", reading("token = " + broken), reading("token = short"),
         "token = " + broken, {}},
        {"a second reading without usable boxes changes nothing", reading("token = " + broken),
         RecognizedLine{"token = " + hostingKey, QRectF(0.05, 0.5, 0.5, 0.02), 0.9, std::nullopt}, "token = " + broken, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecognizedLine merged = KeyRereading::merged(c.first, c.second);
        EXPECT_EQ(merged.text, c.expectedText);
        ASSERT_TRUE(merged.characterBoxes);
        EXPECT_EQ(qsizetype(merged.characterBoxes->size()), merged.text.size());
        EXPECT_EQ(merged.boundingBox, c.first.boundingBox);
        EXPECT_EQ(keys(merged), c.expectedFindings);
    }
}

TEST(KeyRereadingTest, PiecesAreCutWithAMarginAndMadeDarkOnLight)
{
    const QSize size(400, 200);
    // A line 20 pixels high whose top is 100 pixels down: 6 pixels of margin on every side.
    EXPECT_EQ(KeyRereading::lineRect(QRectF(0.1, 0.4, 0.5, 0.1), size), QRect(34, 94, 212, 32));
    // At the image's bottom edge the piece stops there; outside the image there is none.
    EXPECT_EQ(KeyRereading::lineRect(QRectF(0, 0, 0.25, 0.1), size), QRect(0, 174, 106, 26));
    EXPECT_EQ(KeyRereading::lineRect(QRectF(2, 2, 0.1, 0.1), size), std::nullopt);

    // Light ink on a dark ground is turned over; a small line is scaled up to about 40 pixels.
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(20, 20, 20));
    image.setPixelColor(50, 100, QColor(240, 240, 240));
    const QImage piece = KeyRereading::prepared(image, QRect(40, 94, 100, 16)); // a 10-pixel line
    EXPECT_EQ(piece.size(), QSize(400, 64));
    EXPECT_GT(qGray(piece.pixel(5, 5)), 200);
    const QImage light = KeyRereading::prepared(QImage(image).convertToFormat(QImage::Format_RGB32), QRect(0, 0, 400, 200));
    EXPECT_EQ(light.size(), QSize(400, 200)); // large enough already
}

} // namespace
} // namespace KestruneKit

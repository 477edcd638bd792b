#include "kit/detection/OCRService.h"

#include "kit/detection/KeyRereading.h"
#include "kit/detection/TextFindingPipeline.h"
#include "kit/image/FindingGeometry.h"

#include "platform/ocr/TextRecognizer.h"
#include "tests/support/ResidentPeak.h"

#include <QFont>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>

namespace KestruneKit {
namespace {

using KestrunePlatform::RecognizedText;
using KestrunePlatform::TextObservation;

// Stands in for the recogniser where a test must see what it was handed or choose what it says.
class ScriptedRecognizer final : public KestrunePlatform::TextRecognizer {
public:
    std::vector<QSize> seen;
    // The first and last pixel of the first column of every image handed over.
    std::vector<std::pair<QRgb, QRgb>> corners;
    std::vector<TextObservation> answer;
    std::optional<KestrunePlatform::TextRecognitionError> failure;
    std::function<void()> onRecognize;

    std::expected<std::vector<TextObservation>, KestrunePlatform::TextRecognitionError> recognize(const QImage& image) override
    {
        seen.push_back(image.size());
        corners.emplace_back(image.pixel(0, 0), image.pixel(0, image.height() - 1));
        if (onRecognize) {
            onRecognize();
        }
        if (failure) {
            return std::unexpected(*failure);
        }
        return answer;
    }

    std::vector<QSize> keyLinesSeen;
    std::optional<RecognizedText> keyLineAnswer;

    std::expected<std::optional<RecognizedText>, KestrunePlatform::TextRecognitionError> recognizeKeyLine(const QImage& image) override
    {
        keyLinesSeen.push_back(image.size());
        if (failure) {
            return std::unexpected(*failure);
        }
        return keyLineAnswer;
    }
};

std::vector<int> starts(const std::vector<OCRService::Band>& bands)
{
    std::vector<int> result;
    for (const auto& band : bands) {
        EXPECT_EQ(band.height, std::min(2048, band.height));
        result.push_back(band.yFromBottom);
    }
    return result;
}

TEST(OCRServiceTest, BandsStepBy1536AndEndFlushWithTheTop)
{
    const std::vector<std::pair<int, std::vector<int>>> table{
        {0, {}},          {-5, {}},           {1, {0}},           {2048, {0}},
        {2049, {0, 1}},   {3584, {0, 1536}},  {3585, {0, 1536, 1537}}, {5000, {0, 1536, 2952}},
        {10000, {0, 1536, 3072, 4608, 6144, 7680, 7952}},
    };
    for (const auto& [height, expected] : table) {
        EXPECT_EQ(starts(OCRService::bands(height)), expected) << "height " << height;
    }
    EXPECT_EQ(OCRService::bands(1000), (std::vector<OCRService::Band>{{0, 1000}}));
    EXPECT_EQ(OCRService::bands(2049).back(), (OCRService::Band{1, 2048}));
}

TEST(OCRServiceTest, BandsOfImagesWiderThan4096PixelsHoldFewerRowsInTheSameShape)
{
    struct Case {
        int width;
        int height;
        int rows;
        std::vector<int> starts;
    };
    const std::vector<Case> table{
        // Up to 4096 pixels wide a band is 2048 rows, as for any narrower image.
        {0, 10000, 2048, {0, 1536, 3072, 4608, 6144, 7680, 7952}},
        {4096, 5000, 2048, {0, 1536, 2952}},
        // 2048 x 4096 pixels over 4097 columns leave 2047 rows; the step is three quarters.
        {4097, 5000, 2047, {0, 1536, 2953}},
        {20000, 2000, 419, {0, 315, 630, 945, 1260, 1575, 1581}},
        {20000, 419, 419, {0}},
        {20000, 400, 400, {0}},
        // Never fewer than 256 rows.
        {40000, 1000, 256, {0, 192, 384, 576, 744}},
    };
    for (const Case& row : table) {
        const std::vector<OCRService::Band> bands = OCRService::bands(row.width, row.height);
        std::vector<int> starts;
        for (const OCRService::Band& band : bands) {
            EXPECT_EQ(band.height, row.rows) << row.width << " x " << row.height;
            starts.push_back(band.yFromBottom);
        }
        EXPECT_EQ(starts, row.starts) << row.width << " x " << row.height;
    }
    EXPECT_EQ(OCRService::bands(20000, 2000).back(), (OCRService::Band{1581, 419}));
    EXPECT_TRUE(OCRService::bands(20000, 0).empty());
}

OCRService::BandLine bandLine(int band, const QString& text, QRectF box, double confidence = 0.9)
{
    return {band, RecognizedLine{text, box, confidence, std::nullopt}};
}

TEST(OCRServiceTest, DeduplicationKeepsOneReadingFromSeventyPercentOverlap)
{
    // Whole numbers keep the ratios exact: the smaller box (10 x 1) overlaps the larger by 70 %
    // or 69 % of its own area.
    const QRectF larger(3, 0, 20, 1);
    const QRectF seventy(0, 0, 10, 1);
    const QRectF sixtyNine(-0.1, 0, 10, 1);

    auto kept = OCRService::deduplicate({bandLine(0, "same", seventy), bandLine(1, "same", larger)});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].boundingBox, larger);

    kept = OCRService::deduplicate({bandLine(0, "same", sixtyNine), bandLine(1, "same", larger)});
    EXPECT_EQ(kept.size(), 2u);

    // Different texts, or the same band, never suppress each other.
    EXPECT_EQ(OCRService::deduplicate({bandLine(0, "same", larger), bandLine(1, "other", larger)}).size(), 2u);
    EXPECT_EQ(OCRService::deduplicate({bandLine(0, "word", larger), bandLine(0, "word", larger)}).size(), 2u);

    // Equal boxes: the more confident reading stays, in collection order.
    kept = OCRService::deduplicate({bandLine(0, "x", larger, 0.4), bandLine(1, "x", larger, 0.8),
                                    bandLine(1, "first", QRectF(0, 0, 0.1, 0.1))});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].confidence, 0.8);
    EXPECT_EQ(kept[1].text, "first");
    EXPECT_TRUE(OCRService::deduplicate({}).empty());
}

TEST(OCRServiceTest, SingleBandIsNotCroppedAndBandsAreMappedIntoTheImage)
{
    ScriptedRecognizer recognizer;
    RecognizedText candidate{QStringLiteral("ab"), 0.5f, {{0, 1, QRectF(0.1, 0.5, 0.1, 0.25)}, {1, 1, QRectF(0.2, 0.5, 0.1, 0.25)}}};
    recognizer.answer = {TextObservation{QRectF(0.1, 0.5, 0.2, 0.25), candidate}, TextObservation{QRectF(), std::nullopt}};

    QImage small(300, 2048, QImage::Format_RGB32);
    auto lines = OCRService::recognizeLines(small, CancellationToken(), recognizer);
    ASSERT_TRUE(lines);
    EXPECT_EQ(recognizer.seen, std::vector<QSize>{QSize(300, 2048)});
    ASSERT_EQ(lines->size(), 1u); // the observation without a candidate is skipped
    EXPECT_EQ((*lines)[0].boundingBox, QRectF(0.1, 0.5, 0.2, 0.25));

    recognizer.seen.clear();
    QImage tall(300, 4096, QImage::Format_RGB32);
    lines = OCRService::recognizeLines(tall, CancellationToken(), recognizer);
    ASSERT_TRUE(lines);
    EXPECT_EQ(recognizer.seen, (std::vector<QSize>{QSize(300, 2048), QSize(300, 2048), QSize(300, 2048)}));
    // Bands at 0, 1536 and 2048 from the bottom: the same reading maps to three heights, and the
    // overlapping copies (same text, other band) fold into one where they overlap enough.
    ASSERT_FALSE(lines->empty());
    const RecognizedLine& bottom = lines->front();
    EXPECT_DOUBLE_EQ(bottom.boundingBox.y(), 0.5 * 2048 / 4096);
    EXPECT_DOUBLE_EQ(bottom.boundingBox.height(), 0.25 * 2048 / 4096);
    ASSERT_TRUE(bottom.characterBoxes);
    EXPECT_DOUBLE_EQ((*bottom.characterBoxes)[1].y(), 0.25);
    EXPECT_DOUBLE_EQ((*bottom.characterBoxes)[1].x(), 0.2);
}

TEST(OCRServiceTest, BandsAreTheImagesOwnRowsReadInPlace)
{
    // Each row says its number in its colour.
    const auto rowColour = [](int y) { return qRgb(y & 0xff, y >> 8, 7); };
    QImage tall(300, 4096, QImage::Format_RGB32);
    for (int y = 0; y < tall.height(); ++y) {
        tall.setPixel(0, y, rowColour(y));
    }
    ScriptedRecognizer recognizer;
    ASSERT_TRUE(OCRService::recognizeLines(tall, CancellationToken(), recognizer));
    // Bands at 0, 1536 and 2048 from the bottom: rows 2048, 512 and 0 from the top.
    EXPECT_EQ(recognizer.corners, (std::vector<std::pair<QRgb, QRgb>>{{rowColour(2048), rowColour(4095)},
                                                                      {rowColour(512), rowColour(2559)},
                                                                      {rowColour(0), rowColour(2047)}}));

    // A full band of an image 4096 pixels wide is 32 MB here; none is copied.
    QImage wide(4096, 4096, QImage::Format_RGB32);
    wide.fill(Qt::white);
    ScriptedRecognizer counting;
    KestruneTest::resetResidentPeak();
    const qint64 before = KestruneTest::residentPeak();
    ASSERT_GT(before, 0);
    ASSERT_TRUE(OCRService::recognizeLines(wide, CancellationToken(), counting));
    EXPECT_LT(KestruneTest::residentPeak() - before, qint64(24) << 20);
    EXPECT_EQ(counting.seen.size(), 3u);
}

TEST(OCRServiceTest, TheRecognizerIsHandedTheNarrowerBandsOfAWideImage)
{
    // 16384 columns: 512 rows a band, with a step of 384. Each row says its number in its grey.
    QImage wide(16384, 1200, QImage::Format_Grayscale8);
    for (int y = 0; y < wide.height(); ++y) {
        std::fill_n(wide.scanLine(y), wide.width(), uchar(y % 251));
    }
    const auto rowGrey = [](int y) { return qRgb(y % 251, y % 251, y % 251); };
    ScriptedRecognizer recognizer;
    ASSERT_TRUE(OCRService::recognizeLines(wide, CancellationToken(), recognizer));
    EXPECT_EQ(recognizer.seen, std::vector<QSize>(3, QSize(16384, 512)));
    // Bands at 0, 384 and 688 from the bottom.
    EXPECT_EQ(recognizer.corners, (std::vector<std::pair<QRgb, QRgb>>{{rowGrey(688), rowGrey(1199)},
                                                                      {rowGrey(304), rowGrey(815)},
                                                                      {rowGrey(0), rowGrey(511)}}));
}

TEST(OCRServiceTest, LinesThatLookLikeKeysAreReadAgainAndTheKeyPutInPlace)
{
    const QString key = QStringLiteral("gh") + QStringLiteral("p_") + "Vz6T3j17Udw1RD8Af1QkNTohNKbztQ3MUF72";
    const QString broken = QString(key).replace(20, 1, QLatin1Char(':'));
    // The page reading: a plain line and a key line 40 characters of 0.02 wide each.
    const auto candidate = [](const QString& text, double left) {
        RecognizedText reading{text, 0.8f, {}};
        for (qsizetype i = 0; i < text.size(); ++i) {
            reading.glyphs.push_back({i, 1, QRectF(left + 0.02 * double(i), 0.3, 0.016, 0.1)});
        }
        return reading;
    };
    ScriptedRecognizer recognizer;
    recognizer.answer = {TextObservation{QRectF(0.05, 0.7, 0.3, 0.1), candidate("plain words here", 0.05)},
                         TextObservation{QRectF(0.05, 0.3, 0.8, 0.1), candidate(broken, 0.05)}};
    // The second reading, normalised to the piece it was handed: the whole key.
    QImage image(1000, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QRect piece = *KeyRereading::lineRect(QRectF(0.05, 0.3, 0.8, 0.1), image.size());
    RecognizedText second{key, 0.9f, {}};
    for (qsizetype i = 0; i < key.size(); ++i) {
        // The same places as the first reading's characters, in the piece's own coordinates.
        const double x = (1000 * (0.05 + 0.02 * double(i)) - piece.x()) / piece.width();
        second.glyphs.push_back({i, 1, QRectF(x, 0.2, 16.0 / piece.width(), 0.6)});
    }
    recognizer.keyLineAnswer = second;

    const auto lines = OCRService::recognizeLines(image, CancellationToken(), recognizer);
    ASSERT_TRUE(lines);
    EXPECT_EQ(recognizer.keyLinesSeen.size(), 1u); // the plain line is not read again
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ((*lines)[0].text, "plain words here");
    EXPECT_EQ((*lines)[1].text, key);
    ASSERT_TRUE((*lines)[1].characterBoxes);
    // The key's boxes are mapped from the piece back into the image.
    const QRectF& third = (*(*lines)[1].characterBoxes)[2];
    EXPECT_NEAR(third.x(), 0.09, 1e-9);
    EXPECT_NEAR(third.width(), 0.016, 1e-9);
    EXPECT_NEAR(third.y(), (100.0 - piece.bottom() - 1 + 0.2 * piece.height()) / 100.0, 1e-9);
    EXPECT_NEAR(third.height(), 0.6 * piece.height() / 100.0, 1e-9);

    // A failing second reading fails the call, as the first would.
    recognizer.failure = KestrunePlatform::TextRecognitionError{QStringLiteral("broken")};
    EXPECT_FALSE(OCRService::recognizeLines(image, CancellationToken(), recognizer));
}

TEST(OCRServiceTest, CharacterBoxesFollowGraphemeClustersAndAreAbsentWhenOneIsMissing)
{
    // "e" + combining acute is one character with the box of both pieces.
    RecognizedText accented{QStringLiteral("e\u0301x"), 1, {{0, 1, QRectF(0, 0, 0.1, 0.1)}, {1, 1, QRectF(0, 0.1, 0.1, 0.05)}, {2, 1, QRectF(0.2, 0, 0.1, 0.1)}}};
    const auto boxes = OCRService::characterBoxes(accented);
    ASSERT_TRUE(boxes);
    EXPECT_EQ(*boxes, (std::vector<QRectF>{QRectF(0, 0, 0.1, 0.15), QRectF(0.2, 0, 0.1, 0.1)}));

    RecognizedText gap{QStringLiteral("a b"), 1, {{0, 1, QRectF(0, 0, 0.1, 0.1)}, {2, 1, QRectF(0.2, 0, 0.1, 0.1)}}};
    EXPECT_EQ(OCRService::characterBoxes(gap), std::nullopt);
    EXPECT_EQ(OCRService::characterBoxes(RecognizedText{}), std::vector<QRectF>{});
}

TEST(OCRServiceTest, CancellationAndRecognitionFailuresEndTheCallWithoutLines)
{
    ScriptedRecognizer recognizer;
    CancellationToken token;
    QImage tall(100, 5000, QImage::Format_RGB32);
    recognizer.onRecognize = [&] { token.cancel(); };
    auto lines = OCRService::recognizeLines(tall, token, recognizer);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().kind, DetectionError::Kind::cancelled);
    EXPECT_EQ(recognizer.seen.size(), 1u); // checked before the second band

    // Cancelled after the only band: still no result.
    ScriptedRecognizer single;
    CancellationToken late;
    single.onRecognize = [&] { late.cancel(); };
    EXPECT_FALSE(OCRService::recognizeLines(QImage(100, 100, QImage::Format_RGB32), late, single));

    ScriptedRecognizer failing;
    failing.failure = KestrunePlatform::TextRecognitionError{QStringLiteral("broken")};
    lines = OCRService::recognizeLines(tall, CancellationToken(), failing);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error(), DetectionError::recognition(QStringLiteral("broken")));

    // A recogniser stopped by the cancellation fails its band: that is the cancellation.
    ScriptedRecognizer stopped;
    CancellationToken stopping;
    stopped.failure = KestrunePlatform::TextRecognitionError{QStringLiteral("text recognition was stopped")};
    stopped.onRecognize = [&] { stopping.cancel(); };
    lines = OCRService::recognizeLines(tall, stopping, stopped);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().kind, DetectionError::Kind::cancelled);

    ScriptedRecognizer unused;
    lines = OCRService::recognizeLines(QImage(), CancellationToken(), unused);
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty());
    EXPECT_TRUE(unused.seen.empty());
}

TEST(OCRServiceTest, TesseractReadsALineInABandOverlapOnce)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(32);
    const QString text = QStringLiteral("jane.doe@example.com");
    const QRectF ink = QRectF(QFontMetricsF(font).tightBoundingRect(text));
    const std::vector<std::pair<QSize, QRect>> table{
        // Rows 2952 to 3464 from the top lie in both the first and the second band.
        {QSize(1200, 5000), QRect(100, 3150, 600, 40)},
        // 512-row bands: rows 304 to 511 lie in both the second and the third band; the line
        // stands near the right edge.
        {QSize(16384, 1200), QRect(15600, 388, 600, 40)},
    };
    for (const auto& [size, drawn] : table) {
        SCOPED_TRACE(testing::Message() << size.width() << " x " << size.height());
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(drawn, Qt::AlignLeft | Qt::AlignVCenter, text);
        }

        const auto lines = OCRService::recognizeLines(image, CancellationToken());
        ASSERT_TRUE(lines) << lines.error().detail.toStdString();
        const auto count = std::ranges::count_if(*lines, [&](const RecognizedLine& line) { return line.text == text; });
        ASSERT_EQ(count, 1) << "lines read: " << lines->size();
        const auto& line = *std::ranges::find_if(*lines, [](const RecognizedLine& l) { return !l.text.isEmpty(); });
        ASSERT_TRUE(line.characterBoxes);
        EXPECT_EQ(line.characterBoxes->size(), 20u);
        EXPECT_GT(line.confidence, 0.5);
        // Back to top-left pixels: within a few pixels of the drawn ink.
        const double width = size.width();
        const double height = size.height();
        const QRectF pixels(line.boundingBox.x() * width, (1 - line.boundingBox.y() - line.boundingBox.height()) * height,
                            line.boundingBox.width() * width, line.boundingBox.height() * height);
        EXPECT_NEAR(pixels.left(), drawn.left() + ink.left(), 4);
        EXPECT_NEAR(pixels.width(), ink.width(), 6);
        const double baseline = drawn.center().y() + QFontMetricsF(font).ascent() / 2 - QFontMetricsF(font).descent() / 2;
        EXPECT_NEAR(pixels.bottom(), baseline + ink.bottom(), 6);
        EXPECT_NEAR(pixels.height(), ink.height(), 6);
    }
}

// Ordinary screen text (14 pixels on a 23-pixel line pitch, as a text view shows it) with a key on
// the middle line and the view's caret after it, read by the real recogniser: the redaction the
// editor makes of the key's finding covers the key but none of the ink of the lines above and
// below. The key's line is read a second time from a piece reaching into the gaps around it.
TEST(OCRServiceTest, AKeysRedactionLeavesTheLinesAboveAndBelowAlone)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    const QString key = QStringLiteral("tzXq8rLwVpN3jKsYd6FbHc2mGt9RvWe5");
    const QStringList texts{QStringLiteral("Server status for the cluster"),
                            QStringLiteral("key: ") + key,
                            QStringLiteral("Server notes for the deployment")};
    const QSize size(520, 100);
    constexpr int pitch = 23;
    constexpr int firstBaseline = 27;
    // The ink of each line (and of the key alone), drawn on its own.
    const auto inkOf = [&](const QString& text, int line, int offset = 0) {
        QImage alone(size, QImage::Format_RGB32);
        alone.fill(Qt::white);
        {
            QPainter painter(&alone);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(QPoint(12 + offset, firstBaseline + line * pitch), text);
        }
        QRect ink;
        for (int y = 0; y < alone.height(); ++y) {
            for (int x = 0; x < alone.width(); ++x) {
                if (qGray(alone.pixel(x, y)) < 250) {
                    ink |= QRect(x, y, 1, 1);
                }
            }
        }
        return ink;
    };
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        for (int line = 0; line < 3; ++line) {
            painter.drawText(QPoint(12, firstBaseline + line * pitch), texts[line]);
        }
        // The caret: one pixel wide, from above the letters to below their descenders.
        const int caretX = 13 + QFontMetrics(font).horizontalAdvance(texts[1]);
        painter.fillRect(QRect(caretX, firstBaseline + pitch - 17, 1, 21), Qt::black);
    }
    const QRect above = inkOf(texts[0], 0);
    const QRect below = inkOf(texts[2], 2);
    const int keyOffset = QFontMetrics(font).horizontalAdvance(texts[1].left(texts[1].size() - key.size()));
    const QRect keyInk = inkOf(key, 1, keyOffset);
    ASSERT_LT(above.bottom(), keyInk.top());
    ASSERT_GT(below.top(), keyInk.bottom());

    const auto lines = OCRService::recognizeLines(image, CancellationToken());
    ASSERT_TRUE(lines) << lines.error().detail.toStdString();
    const std::vector<Finding> findings = TextFindingPipeline::findings(*lines);
    const auto found = std::ranges::find_if(findings, [&](const Finding& f) {
        return f.type == FindingType::apiKey && f.matchedText.value_or(QString()).contains(key);
    });
    ASSERT_NE(found, findings.end()) << "lines read: " << lines->size();
    // The editor's redaction of a finding: its box grown by 4 pixels on every side.
    const QRectF redaction = FindingGeometry::imageRect(*found, size.width(), size.height(), 4);
    const auto text = [](const QRectF& r) {
        return QStringLiteral("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };
    EXPECT_TRUE(redaction.contains(QRectF(keyInk))) << text(redaction) << " key ink " << text(keyInk);
    EXPECT_FALSE(redaction.intersects(QRectF(above))) << text(redaction) << " line above " << text(above);
    EXPECT_FALSE(redaction.intersects(QRectF(below))) << text(redaction) << " line below " << text(below);
}

} // namespace
} // namespace KestruneKit

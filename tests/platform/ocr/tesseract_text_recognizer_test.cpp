#include "platform/log/SystemLog.h"
#include "platform/ocr/TesseractTextRecognizer.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime has it; GCC 12 ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace KestrunePlatform {
namespace {

TEST(TesseractTextRecognizerTest, ReadsTheLocaleLanguagesWhoseModelsAreInstalledThenEnglish)
{
    QTemporaryDir models;
    ASSERT_TRUE(models.isValid());
    for (const char* name : {"eng", "deu", "fra", "chi_tra", "nor"}) {
        QFile file(QDir(models.path()).filePath(QString::fromLatin1(name) + ".traineddata"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const std::vector<std::pair<QStringList, QStringList>> table{
        {{}, {"eng"}},
        {{"LANG=C.UTF-8"}, {"eng"}},
        {{"LANG=POSIX"}, {"eng"}},
        {{"LANG=en_GB.UTF-8"}, {"eng"}},
        {{"LANG=de_DE.UTF-8"}, {"deu", "eng"}},
        {{"LANG=de_AT@euro"}, {"deu", "eng"}},
        {{"LANGUAGE=fr_FR:de:en", "LANG=de_DE.UTF-8"}, {"fra", "deu", "eng"}},
        {{"LANGUAGE=", "LANG=fr_CA.UTF-8"}, {"fra", "eng"}},
        {{"LANG=zh_TW.UTF-8"}, {"chi_tra", "eng"}},
        {{"LANG=nb_NO.UTF-8"}, {"nor", "eng"}},
        // no model installed for these
        {{"LANG=es_ES.UTF-8"}, {"eng"}},
        {{"LANG=zh_CN.UTF-8"}, {"eng"}},
        // a name that merely starts like LANG is not LANG
        {{"LANGX=de_DE.UTF-8"}, {"eng"}},
        {{"LANG=../../etc/passwd"}, {"eng"}},
    };
    for (const auto& [environment, expected] : table) {
        EXPECT_EQ(TesseractTextRecognizer::recognitionLanguages(environment, models.path()), expected)
            << environment.join(' ').toStdString();
    }
}

// Black 20-pixel DejaVu Sans lines on white, 900 pixels wide, one every 36 pixels from the top
// (the first at 40, measured at the baseline).
QImage textImage(int height, const QStringList& lines)
{
    QImage image(900, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(20);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (int i = 0; i < lines.size(); ++i) {
        painter.drawText(20, 40 + i * 36, lines[i]);
    }
    return image;
}

QString readAll(TesseractTextRecognizer& recognizer, const QImage& image)
{
    const auto observations = recognizer.recognize(image);
    EXPECT_TRUE(observations.has_value());
    QStringList lines;
    for (const TextObservation& observation : observations.value_or(std::vector<TextObservation>{})) {
        if (observation.topCandidate) {
            lines.append(observation.topCandidate->string);
        }
    }
    return lines.join('\n');
}

// The desktop's language is German: umlauts and the sharp s are read as such. Tesseract's
// German model is installed for this test.
TEST(TesseractTextRecognizerTest, ReadsGermanLettersOnAGermanDesktop)
{
    const QByteArray previous = qgetenv("LANG");
    const QByteArray previousLanguage = qgetenv("LANGUAGE");
    qputenv("LANG", "de_DE.UTF-8");
    qunsetenv("LANGUAGE");

    const QImage image = textImage(160, {QStringLiteral("Grüße aus München: Die Straße führt über die Brücke."),
                                         QStringLiteral("Schlüssel und Größe für Käufer")});
    SystemLog::Capture log;
    TesseractTextRecognizer recognizer;
    const QString text = readAll(recognizer, image);
    qputenv("LANG", previous);
    if (!previousLanguage.isNull()) {
        qputenv("LANGUAGE", previousLanguage);
    }

    for (const QString& word : {QStringLiteral("Grüße"), QStringLiteral("München"), QStringLiteral("Straße"),
                                QStringLiteral("führt"), QStringLiteral("Schlüssel"), QStringLiteral("Größe"),
                                QStringLiteral("Käufer")}) {
        EXPECT_TRUE(text.contains(word)) << word.toStdString() << " in " << text.toStdString();
    }
    // Said once per process; the recognised text is never logged.
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Kestrune ocr: text recognition languages: deu+eng")});
    TesseractTextRecognizer second;
    EXPECT_FALSE(readAll(second, image).isEmpty());
    EXPECT_EQ(log.lines().size(), 1);
}

// A recogniser told to stop ends the recognition it is in early, with an error, and reads the
// next image again once the check lets it.
TEST(TesseractTextRecognizerTest, AStopCheckEndsTheRecognitionEarly)
{
    QStringList lines;
    for (int line = 0; line < 10; ++line) {
        lines << QStringLiteral("Line %1 of the quick brown fox").arg(line);
    }
    const QImage image = textImage(400, lines);
    TesseractTextRecognizer recognizer;
    int asked = 0;
    bool stop = true;
    recognizer.setStopCheck([&] {
        ++asked;
        return stop;
    });
    const auto stopped = recognizer.recognize(image);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, QStringLiteral("text recognition was stopped"));
    EXPECT_GE(asked, 1);
    stop = false;
    EXPECT_TRUE(readAll(recognizer, image).contains(QStringLiteral("brown")));
}

// A line of a key in a small face (cut from a page drawn by another renderer) on which the
// engine gives some symbols boxes twice the line's height: each symbol stays inside its line.
TEST(TesseractTextRecognizerTest, SymbolBoxesStayInsideTheirLine)
{
    const QImage image(qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + "/tests/platform/ocr/lines/signed-token-14px.png");
    ASSERT_FALSE(image.isNull());
    TesseractTextRecognizer recognizer;
    const auto observations = recognizer.recognize(image);
    ASSERT_TRUE(observations.has_value());
    int glyphs = 0;
    for (const TextObservation& observation : *observations) {
        ASSERT_TRUE(observation.topCandidate);
        const QRectF& line = observation.boundingBox;
        for (const RecognizedText::Glyph& glyph : observation.topCandidate->glyphs) {
            ++glyphs;
            EXPECT_GE(glyph.box.top(), line.top() - 1e-9) << "glyph at " << glyph.start;
            EXPECT_LE(glyph.box.bottom(), line.bottom() + 1e-9) << "glyph at " << glyph.start;
        }
    }
    EXPECT_GT(glyphs, 100);
}

// The key reading allows only the key alphabet; the page readings after it read everything again.
TEST(TesseractTextRecognizerTest, AKeyLineReadsTheKeyAlphabetOnlyAndThePageReadingAfterItEverything)
{
    const QImage image = textImage(900, {QStringLiteral("mail: ana@example.com")});
    TesseractTextRecognizer recognizer;
    const auto key = recognizer.recognizeKeyLine(image);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(key->has_value());
    const QString keyText = (*key)->string;
    EXPECT_FALSE(keyText.contains(QLatin1Char('@')) || keyText.contains(QLatin1Char(':'))) << keyText.size();
    EXPECT_TRUE(keyText.contains(QStringLiteral("example.com")));
    ASSERT_FALSE((*key)->glyphs.empty());
    EXPECT_TRUE(readAll(recognizer, image).contains(QStringLiteral("mail: ana@example.com")));
    EXPECT_FALSE(recognizer.recognizeKeyLine(QImage()).value_or(std::nullopt).has_value());
}

// Bytes the process holds from malloc: in use in its arenas and in blocks mapped on their own, or,
// where AddressSanitizer's allocator stands in for malloc's (and mallinfo2 reads nothing), in use
// in that allocator.
std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Nothing of the engine outlives the recogniser: Tesseract's own cache of the word lists (3.7 MB
// for English) no longer stays for the life of the process after the first scan. ctest runs each
// test in a fresh process, so the recogniser here is the process's first.
TEST(TesseractTextRecognizerTest, NothingOfTheEngineStaysOnceTheRecognizerEnds)
{
    const QImage image = textImage(120, {QStringLiteral("The quick brown fox"), QStringLiteral("jumps over")});
    const std::size_t before = heapInUse();
    for (int round = 0; round < 2; ++round) {
        std::size_t whileReading = 0;
        {
            TesseractTextRecognizer recognizer;
            EXPECT_TRUE(readAll(recognizer, image).contains(QStringLiteral("brown")));
            whileReading = heapInUse();
        }
        // The loaded model alone holds over ten megabytes: the reading really loaded it.
        EXPECT_GT(whileReading, before + 8 * 1024 * 1024);
        const std::size_t after = heapInUse();
        EXPECT_LT(after, before + 1024 * 1024) << "round " << round << ": " << (after - before) << " bytes stay";
    }
}

} // namespace
} // namespace KestrunePlatform

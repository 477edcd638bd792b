#include "platform/ocr/TesseractTextRecognizer.h"

#include "platform/log/SystemLog.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QProcessEnvironment>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <mutex>
#include <string>

namespace KestrunePlatform {

struct TesseractTextRecognizer::Engine {
    tesseract::TessBaseAPI api;
    bool ready = false;
};

namespace {

// Tesseract's boxes are pixels from the top-left corner; ours are normalised with the origin at
// the bottom-left corner.
QRectF normalisedBox(int left, int top, int right, int bottom, int width, int height)
{
    return QRectF(double(left) / width, double(height - bottom) / height, double(right - left) / width,
                  double(bottom - top) / height);
}

QString environmentValue(const QStringList& environment, QStringView name)
{
    for (const QString& entry : environment) {
        if (entry.size() > name.size() && entry.startsWith(name) && entry[name.size()] == QLatin1Char('=')) {
            return entry.mid(name.size() + 1);
        }
    }
    return {};
}

// Tesseract names most models by the three-letter terminological code; Chinese comes in two
// scripts and Norwegian as one model.
QString tesseractName(const QString& localeName)
{
    QString name = localeName.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX")) {
        return {};
    }
    const QLocale locale(name);
    switch (locale.language()) {
    case QLocale::C:
    case QLocale::AnyLanguage:
        return {};
    case QLocale::Chinese:
        return locale.script() == QLocale::TraditionalHanScript || locale.territory() == QLocale::Taiwan
                || locale.territory() == QLocale::HongKong
            ? QStringLiteral("chi_tra")
            : QStringLiteral("chi_sim");
    case QLocale::NorwegianBokmal:
    case QLocale::NorwegianNynorsk:
        return QStringLiteral("nor");
    default:
        return QLocale::languageToCode(locale.language(), QLocale::ISO639Part2T);
    }
}

// The data folder the engine was built to read, unless TESSDATA_PREFIX moves it.
QString dataFolder(tesseract::TessBaseAPI& api)
{
    const char* path = api.GetDatapath();
    return path == nullptr ? QString() : QString::fromLocal8Bit(path);
}

QString takeText(char* utf8)
{
    const std::unique_ptr<char[]> owned(utf8);
    return utf8 == nullptr ? QString() : QString::fromUtf8(utf8);
}

} // namespace

QStringList TesseractTextRecognizer::recognitionLanguages(const QStringList& environment, const QString& dataFolder)
{
    QStringList wanted = environmentValue(environment, u"LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    wanted.append(environmentValue(environment, u"LANG"));
    QStringList languages;
    const QDir folder(dataFolder);
    for (const QString& localeName : std::as_const(wanted)) {
        const QString name = tesseractName(localeName);
        if (!name.isEmpty() && name != QLatin1String("eng") && !languages.contains(name)
            && QFileInfo(folder.filePath(name + QStringLiteral(".traineddata"))).isFile()) {
            languages.append(name);
        }
    }
    languages.append(QStringLiteral("eng"));
    return languages;
}

TesseractTextRecognizer::TesseractTextRecognizer()
    : m_engine(std::make_unique<Engine>())
{
}

TesseractTextRecognizer::~TesseractTextRecognizer()
{
    m_engine->api.End();
    // Tesseract keeps the word lists its models loaded (3.7 MB for English) in a cache of its own
    // for the life of the process. A recogniser is made for each scan and loads its model again
    // anyway (60-100 ms): the kept lists spared that load about 10 ms, and left the first scan's
    // 3.7 MB resident for good. Lists another recogniser still holds stay.
    tesseract::TessBaseAPI::ClearPersistentCache();
}

std::optional<TextRecognitionError> TesseractTextRecognizer::load()
{
    tesseract::TessBaseAPI& api = m_engine->api;
    if (!m_engine->ready) {
        // These switches keep the older engine's word lists out (addresses, numbers and keys are
        // no words). The LSTM engine reads with its model's own word lists all the same: it loads
        // them with settings of its own, which these do not reach.
        const std::vector<std::string> names{"load_system_dawg", "load_freq_dawg", "debug_file"};
        const std::vector<std::string> values{"0", "0", "/dev/null"};
        if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
            return TextRecognitionError{QStringLiteral("the English text model could not be loaded")};
        }
        // The design's recogniser finds the language by itself; Tesseract reads the languages
        // it is given, so it is given the user's, the locale's own first so that its letters win.
        const QStringList languages = recognitionLanguages(QProcessEnvironment::systemEnvironment().toStringList(),
                                                           dataFolder(api));
        if (languages.size() > 1) {
            const QByteArray joined = languages.join(QLatin1Char('+')).toLatin1();
            if (api.Init(nullptr, joined.constData(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0
                && api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
                return TextRecognitionError{QStringLiteral("the English text model could not be loaded")};
            }
        }
        static std::once_flag logged;
        std::call_once(logged, [&] {
            std::vector<std::string> loaded;
            api.GetLoadedLanguagesAsVector(&loaded);
            QStringList loadedNames;
            for (const std::string& name : loaded) {
                loadedNames.append(QString::fromStdString(name));
            }
            SystemLog::write(u"ocr", QStringLiteral("text recognition languages: ") + loadedNames.join(QLatin1Char('+')));
        });
        api.SetPageSegMode(tesseract::PSM_AUTO);
        m_engine->ready = true;
    }

    return std::nullopt;
}

std::expected<std::vector<TextObservation>, TextRecognitionError> TesseractTextRecognizer::recognize(const QImage& image)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        return std::vector<TextObservation>();
    }
    if (const auto failure = load()) {
        return std::unexpected(*failure);
    }
    return read(image);
}

std::expected<std::optional<RecognizedText>, TextRecognitionError> TesseractTextRecognizer::recognizeKeyLine(const QImage& image)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        return std::nullopt;
    }
    if (const auto failure = load()) {
        return std::unexpected(*failure);
    }
    tesseract::TessBaseAPI& api = m_engine->api;
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    api.SetVariable("tessedit_char_whitelist", " ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_.=");
    auto observations = read(image);
    // The engine serves the page readings after this one.
    api.SetVariable("tessedit_char_whitelist", "");
    api.SetPageSegMode(tesseract::PSM_AUTO);
    if (!observations) {
        return std::unexpected(observations.error());
    }
    // One line was asked for; should the engine still split it, its pieces are read left to right.
    std::optional<RecognizedText> line;
    for (TextObservation& observation : *observations) {
        if (!observation.topCandidate) {
            continue;
        }
        if (!line) {
            line = std::move(*observation.topCandidate);
            continue;
        }
        RecognizedText& piece = *observation.topCandidate;
        line->string.append(QLatin1Char(' '));
        for (RecognizedText::Glyph& glyph : piece.glyphs) {
            glyph.start += line->string.size();
            line->glyphs.push_back(glyph);
        }
        line->string.append(piece.string);
        line->confidence = std::min(line->confidence, piece.confidence);
    }
    return line;
}

std::expected<std::vector<TextObservation>, TextRecognitionError> TesseractTextRecognizer::read(const QImage& image)
{
    std::vector<TextObservation> observations;
    tesseract::TessBaseAPI& api = m_engine->api;
    QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull()) {
        return std::unexpected(TextRecognitionError{QStringLiteral("the image could not be converted")});
    }
    const int width = rgb.width();
    const int height = rgb.height();
    api.SetImage(rgb.constBits(), width, height, 3, int(rgb.bytesPerLine()));
    // The engine reads its own copy from here on: a band of the widest images is 120 MB.
    rgb = QImage();
    api.SetSourceResolution(96); // screen pixels
    // Tesseract's network runs its gates on OpenMP threads that spin while they wait: on a busy
    // machine (a scan runs beside the face detector, and beside other programs) that is many
    // times slower than one thread. Dynamic teams size themselves to the idle processors.
    omp_set_dynamic(1);
    // Tesseract asks the monitor between words, so a stopped recognition ends within one word.
    tesseract::ETEXT_DESC monitor;
    monitor.cancel_this = this;
    monitor.cancel = [](void* self, int) { return static_cast<const TesseractTextRecognizer*>(self)->stopRequested(); };
    if (api.Recognize(&monitor) != 0) {
        api.Clear();
        return std::unexpected(TextRecognitionError{stopRequested() ? QStringLiteral("text recognition was stopped")
                                                                    : QStringLiteral("text recognition failed")});
    }

    const std::unique_ptr<tesseract::ResultIterator> iterator(api.GetIterator());
    if (iterator && !iterator->Empty(tesseract::RIL_SYMBOL)) {
        bool open = false;
        QRectF lineBox;
        RecognizedText candidate;
        QRectF previousGlyph;
        const auto finishLine = [&] {
            if (open && !candidate.string.isEmpty()) {
                // Now and then the engine gives a symbol of a line a box reaching far above or
                // below the line; no ink of the line lies there.
                if (lineBox.height() > 0) {
                    for (RecognizedText::Glyph& glyph : candidate.glyphs) {
                        const double lower = std::max(glyph.box.top(), lineBox.top());
                        const double upper = std::min(glyph.box.bottom(), lineBox.bottom());
                        if (upper > lower) {
                            glyph.box.setTop(lower);
                            glyph.box.setBottom(upper);
                        }
                    }
                }
                observations.push_back(TextObservation{lineBox, std::move(candidate)});
            }
            candidate = RecognizedText();
            lineBox = QRectF();
        };
        do {
            int left = 0, top = 0, right = 0, bottom = 0;
            if (iterator->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || !open) {
                finishLine();
                open = true;
                if (iterator->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) {
                    lineBox = normalisedBox(left, top, right, bottom, width, height);
                }
                candidate.confidence = iterator->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
            } else if (iterator->IsAtBeginningOf(tesseract::RIL_WORD)) {
                if (iterator->BoundingBox(tesseract::RIL_SYMBOL, &left, &top, &right, &bottom)) {
                    const QRectF next = normalisedBox(left, top, right, bottom, width, height);
                    const double middle = (previousGlyph.right() + next.left()) / 2;
                    const double lower = std::min(previousGlyph.top(), next.top());
                    const double upper = std::max(previousGlyph.bottom(), next.bottom());
                    candidate.glyphs.push_back({candidate.string.size(), 1, QRectF(middle, lower, 0, upper - lower)});
                }
                candidate.string.append(QLatin1Char(' '));
            }
            const QString symbol = takeText(iterator->GetUTF8Text(tesseract::RIL_SYMBOL));
            if (symbol.isEmpty()) {
                continue;
            }
            if (iterator->BoundingBox(tesseract::RIL_SYMBOL, &left, &top, &right, &bottom)) {
                previousGlyph = normalisedBox(left, top, right, bottom, width, height);
                candidate.glyphs.push_back({candidate.string.size(), symbol.size(), previousGlyph});
            }
            candidate.string.append(symbol);
        } while (iterator->Next(tesseract::RIL_SYMBOL));
        finishLine();
    }
    api.Clear();
    return observations;
}

} // namespace KestrunePlatform

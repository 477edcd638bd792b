// Content detection on a 2880 x 1800 screenshot-like image (a title bar, a sidebar, a page of
// real text at screen sizes and, when Debian's python3-skimage is installed, a photograph with a
// face): text recognition in bands alone, and the full scan (text, faces, barcodes). The scan runs
// twice: on plain text, and with keys on some of the lines, which are then read a second time.
// KESTRUNE_BENCH_SAVE=path writes the image, to compare with the tesseract command on it.
#include "kit/detection/IntelligenceEngine.h"
#include "kit/detection/OCRService.h"
#include "kit/detection/TextFindingPipeline.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QPainter>
#include <QRandomGenerator>

using namespace KestruneKit;

namespace {

// The generator's seed is fixed, so each run draws the same picture. Keys take their letters from
// the same generator, so with `withKeys` the words differ from the plain image from row 2 on,
// after the first key in row 1.
QImage drawScreenshot(bool withKeys)
{
    QImage img(2880, 1800, QImage::Format_RGBA8888_Premultiplied);
    img.fill(QColor(250, 250, 250));
    QPainter p(&img);
    p.fillRect(0, 0, 2880, 56, QColor(38, 42, 52));
    p.fillRect(0, 56, 480, 1744, QColor(228, 230, 234));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(26);
    p.setFont(font);
    p.setPen(QColor(240, 240, 240));
    p.drawText(QRect(24, 0, 1200, 56), Qt::AlignVCenter, QStringLiteral("Inbox - Mail"));
    p.setPen(QColor(30, 30, 30));
    const QStringList words{"the", "quarterly", "report", "meeting", "moved", "to", "Thursday", "please",
                            "confirm", "with", "finance", "before", "noon", "invoice", "attached", "thanks"};
    QRandomGenerator random(7);
    // The last row starts at 80 + 39 * 42 = 1718 and ends at 1758, inside the 1800-pixel height.
    for (int row = 0; row < 40; ++row) {
        p.drawText(QRect(24, 80 + row * 42, 440, 40), Qt::AlignVCenter, words[row % words.size()] + " folder");
        QString line;
        // A line stops growing at 120 characters or just past it: the longest word with its space
        // adds 10, so at most 129 before a suffix.
        while (line.size() < 120) {
            line += words[random.bounded(qsizetype(words.size()))] + " ";
        }
        // The row number alone picks the suffix: addresses on rows 3, 10, 17 and so on, card
        // numbers on 5, 12, 19, keys on 1, 8, 15.
        if (row % 7 == 3) {
            line += "jane.doe@example.com";
        } else if (row % 7 == 5) {
            line += "card 4111 1111 1111 1111";
        } else if (withKeys && row % 7 == 1) {
            QString key;
            // Without I, O and l, which are easily read as 1 or 0.
            const QString alphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0123456789");
            while (key.size() < 36) {
                key += alphabet[random.bounded(alphabet.size())];
            }
            // Rows 8, 22 and 36 get the `ghp_` form, rows 1, 15 and 29 the bare one after
            // "secret".
            line += (row % 2 == 0 ? QStringLiteral("token = ghp_") : QStringLiteral("secret ")) + key;
        }
        p.drawText(QRect(520, 80 + row * 42, 2300, 40), Qt::AlignVCenter, line);
    }
    // A missing file gives a null image and the picture simply has no photograph, so compare times
    // and counts only between machines that agree on this. Drawn last, the photo covers any text
    // reaching under it.
    const QImage photo(QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/astronaut.png"));
    if (!photo.isNull()) {
        p.drawImage(QPoint(2300, 1200), photo);
    }
    return img;
}

const QImage& screenshot()
{
    // Drawn on the first call, which must come after the application object exists because drawing
    // text needs its fonts.
    static const QImage image = drawScreenshot(false);
    return image;
}

const QImage& screenshotWithKeys()
{
    static const QImage image = drawScreenshot(true);
    return image;
}

void recognizeScreenshot(benchmark::State& state)
{
    const QImage& image = screenshot();
    std::size_t lines = 0;
    std::size_t findings = 0;
    for (auto _ : state) {
        const auto recognized = OCRService::recognizeLines(image, CancellationToken());
        // A failed recognition counts as zero lines and findings, so a zero in the report can also
        // mean an error. Finding the sensitive text is inside the timed loop too.
        lines = recognized ? recognized->size() : 0;
        findings = recognized ? TextFindingPipeline::findings(*recognized).size() : 0;
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines"] = double(lines);
    state.counters["findings"] = double(findings);
}

void scanScreenshot(benchmark::State& state)
{
    // The benchmark's argument, 0 or 1, picks the image; fetching it before the loop keeps the
    // drawing out of the measured time.
    const QImage& image = state.range(0) != 0 ? screenshotWithKeys() : screenshot();
    std::size_t findings = 0;
    for (auto _ : state) {
        const auto found = IntelligenceEngine::scan(image, CancellationToken());
        findings = found ? found->size() : 0;
        benchmark::DoNotOptimize(findings);
    }
    state.counters["findings"] = double(findings);
}

} // namespace

// The processor time covers the whole process, including threads other than the calling one, while
// the reported time is the wall clock.
BENCHMARK(recognizeScreenshot)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(scanScreenshot)->ArgName("keys")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv)
{
    // Set before the application is constructed, since that is when Qt picks its platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (const QString path = qEnvironmentVariable("KESTRUNE_BENCH_SAVE"); !path.isEmpty()) {
        screenshot().save(path);
        // With `shot.png` as the path, this one goes to `shot-keys.png`.
        screenshotWithKeys().save(QString(path).replace(QStringLiteral(".png"), QStringLiteral("-keys.png")));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

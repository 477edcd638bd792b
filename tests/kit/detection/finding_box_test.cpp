// Finding boxes on real recognition: lines drawn at known places, read by Tesseract, and every
// finding's box compared with the ink of the characters it matched.
#include "kit/detection/OCRService.h"
#include "kit/detection/TextFindingPipeline.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

constexpr int tolerance = 3; // pixels

struct Line {
    const char* name;
    QSize image;
    QPoint at; // where the line's text starts (its baseline's left end)
    QString family;
    int pixelSize;
    bool dark;
    QString before;
    QString match;
    QString after;
    FindingType kind;
};

// The image of the whole line, and the box of the ink of `match` alone at its place in it.
std::pair<QImage, QRect> render(const Line& line)
{
    QFont font(line.family);
    font.setPixelSize(line.pixelSize);
    const QColor ground = line.dark ? QColor(30, 32, 36) : QColor(250, 250, 248);
    const QColor ink = line.dark ? QColor(232, 232, 228) : QColor(28, 28, 30);
    const int matchX = line.at.x() + QFontMetrics(font).horizontalAdvance(line.before);
    const int afterX = matchX + QFontMetrics(font).horizontalAdvance(line.match);

    QImage whole(line.image, QImage::Format_RGB32);
    whole.fill(ground);
    QImage alone = whole.copy();
    {
        QPainter painter(&whole);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(line.at, line.before);
        painter.drawText(QPoint(matchX, line.at.y()), line.match);
        painter.drawText(QPoint(afterX, line.at.y()), line.after);
    }
    {
        QPainter painter(&alone);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(QPoint(matchX, line.at.y()), line.match);
    }
    // Ink: pixels at least a quarter of the way from the ground to the text colour.
    const int threshold = std::abs(qGray(ink.rgb()) - qGray(ground.rgb())) / 4;
    QRect box;
    for (int y = 0; y < alone.height(); ++y) {
        for (int x = 0; x < alone.width(); ++x) {
            if (std::abs(qGray(alone.pixel(x, y)) - qGray(ground.rgb())) >= threshold) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return {whole, box};
}

QRect pixels(const QRectF& normalised, QSize size)
{
    return QRectF(normalised.x() * size.width(), (1 - normalised.y() - normalised.height()) * size.height(),
                  normalised.width() * size.width(), normalised.height() * size.height())
        .toRect();
}

TEST(FindingBoxTest, BoxesSitOnTheMatchedCharactersInk)
{
    const QString sans = QStringLiteral("DejaVu Sans");
    const QString mono = QStringLiteral("DejaVu Sans Mono");
    const std::vector<Line> lines{
        {"an address alone on its line", {690, 330}, {20, 160}, sans, 18, false, {}, "maria.keller@example.com", {},
         FindingType::email},
        {"an address between words", {900, 120}, {40, 60}, sans, 16, false, "write to ", "ops-team@kestrune.dev",
         " before noon", FindingType::email},
        {"a key between words on a dark page", {1000, 120}, {30, 60}, mono, 15, true, "key id ", "AKIA4NEBAMBC10T1MMWT",
         " expires soon", FindingType::apiKey},
        {"a card number between words", {900, 120}, {30, 60}, sans, 20, false, "card ", "4111 1111 1111 1111",
         " on file", FindingType::creditCard},
        {"a token after a label", {1100, 120}, {25, 60}, mono, 14, false, "GITHUB_TOKEN=",
         "ghp_Vz6T3j17Udw1RD8Af1QkNTohNKbztQ3MUF72", {}, FindingType::apiKey},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.name);
        const auto [image, ink] = render(line);
        ASSERT_FALSE(ink.isEmpty());
        const auto recognised = OCRService::recognizeLines(image, CancellationToken());
        ASSERT_TRUE(recognised.has_value());
        const auto found = TextFindingPipeline::findings(*recognised);
        ASSERT_EQ(found.size(), 1u) << "findings on the line";
        EXPECT_EQ(found[0].type, line.kind);
        const QRect box = pixels(found[0].boundingBox, image.size());
        EXPECT_LE(std::abs(box.left() - ink.left()), tolerance) << "left " << box.left() << " ink " << ink.left();
        EXPECT_LE(std::abs(box.right() - ink.right()), tolerance) << "right " << box.right() << " ink " << ink.right();
        EXPECT_LE(std::abs(box.top() - ink.top()), tolerance) << "top " << box.top() << " ink " << ink.top();
        EXPECT_LE(std::abs(box.bottom() - ink.bottom()), tolerance) << "bottom " << box.bottom() << " ink " << ink.bottom();
    }
}

} // namespace
} // namespace KestruneKit

// Finding boxes on real recognition: lines drawn at known places, read by Tesseract, and every
// finding's box compared with the ink of the characters it matched and of the words beside them.
#include "kit/detection/OCRService.h"
#include "kit/detection/TextFindingPipeline.h"
#include "kit/image/FindingGeometry.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

constexpr int tolerance = 3;       // pixels the recogniser's boxes may stray from the ink
constexpr int neighbourSlack = 1;  // pixels of a neighbouring word's ink a box may touch
constexpr double paddingShare = 0.15;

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

// A line drawn piece by piece, and the ink of each piece measured on a drawing of that piece
// alone at its place.
class Rendered {
public:
    explicit Rendered(const Line& line)
        : m_line(line)
        , m_ground(line.dark ? QColor(30, 32, 36) : QColor(250, 250, 248))
        , m_ink(line.dark ? QColor(232, 232, 228) : QColor(28, 28, 30))
    {
        m_font = QFont(line.family);
        m_font.setPixelSize(line.pixelSize);
        const QFontMetrics metrics(m_font);
        m_matchX = line.at.x() + metrics.horizontalAdvance(line.before);
        m_afterX = m_matchX + metrics.horizontalAdvance(line.match);
        m_image = drawn({{line.at.x(), line.before}, {m_matchX, line.match}, {m_afterX, line.after}});
    }

    const QImage& image() const { return m_image; }

    QRect beforeInk() const { return ink(m_line.at.x(), m_line.before); }
    QRect matchInk() const { return ink(m_matchX, m_line.match); }
    QRect afterInk() const { return ink(m_afterX, m_line.after); }

    // The width of the glyph of the match's character at `index`, as the font draws it.
    int characterWidth(qsizetype index) const { return QFontMetrics(m_font).boundingRect(m_line.match[index]).width(); }

private:
    QImage drawn(const std::vector<std::pair<int, QString>>& pieces) const
    {
        QImage image(m_line.image, QImage::Format_RGB32);
        image.fill(m_ground);
        QPainter painter(&image);
        painter.setFont(m_font);
        painter.setPen(m_ink);
        for (const auto& [x, text] : pieces) {
            painter.drawText(QPoint(x, m_line.at.y()), text);
        }
        return image;
    }

    // Pixels at least a quarter of the way from the ground to the text colour; empty for no ink.
    QRect ink(int x, const QString& text) const
    {
        const QImage alone = drawn({{x, text}});
        const int ground = qGray(m_ground.rgb());
        const int threshold = std::abs(qGray(m_ink.rgb()) - ground) / 4;
        QRect box;
        for (int y = 0; y < alone.height(); ++y) {
            for (int column = 0; column < alone.width(); ++column) {
                if (std::abs(qGray(alone.pixel(column, y)) - ground) >= threshold) {
                    box |= QRect(column, y, 1, 1);
                }
            }
        }
        return box;
    }

    Line m_line;
    QColor m_ground;
    QColor m_ink;
    QFont m_font;
    int m_matchX = 0;
    int m_afterX = 0;
    QImage m_image;
};

QRect pixels(const QRectF& normalised, QSize size)
{
    return QRectF(normalised.x() * size.width(), (1 - normalised.y() - normalised.height()) * size.height(),
                  normalised.width() * size.width(), normalised.height() * size.height())
        .toRect();
}

// Columns a box shares with some ink, none when the ink is empty.
int sharedColumns(const QRect& box, const QRect& ink)
{
    return ink.isEmpty() ? 0 : box.intersected(ink).width();
}

TEST(FindingBoxTest, BoxesCoverTheMatchWithABoundedMarginThatStopsAtTheWordsBesideIt)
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
        const Rendered rendered(line);
        const QRect ink = rendered.matchInk();
        ASSERT_FALSE(ink.isEmpty());
        const auto recognised = OCRService::recognizeLines(rendered.image(), CancellationToken());
        ASSERT_TRUE(recognised.has_value());
        const auto found = TextFindingPipeline::findings(*recognised);
        ASSERT_EQ(found.size(), 1u) << "findings on the line";
        EXPECT_EQ(found[0].type, line.kind);
        const QRect box = pixels(found[0].boundingBox, rendered.image().size());

        // It covers the matched characters' ink.
        EXPECT_LE(box.left(), ink.left() + tolerance) << "left " << box.left() << " ink " << ink.left();
        EXPECT_GE(box.right(), ink.right() - tolerance) << "right " << box.right() << " ink " << ink.right();
        EXPECT_LE(box.top(), ink.top() + tolerance) << "top " << box.top() << " ink " << ink.top();
        EXPECT_GE(box.bottom(), ink.bottom() - tolerance) << "bottom " << box.bottom() << " ink " << ink.bottom();

        // It hides none of the words beside the match, and stays inside the image.
        EXPECT_LE(sharedColumns(box, rendered.beforeInk()), neighbourSlack)
            << "left " << box.left() << " word before ends at " << rendered.beforeInk().right();
        EXPECT_LE(sharedColumns(box, rendered.afterInk()), neighbourSlack)
            << "right " << box.right() << " word after starts at " << rendered.afterInk().left();
        EXPECT_TRUE(QRect(QPoint(0, 0), rendered.image().size()).contains(box)) << "box " << box.x() << "," << box.y()
                                                                                 << " " << box.width() << "x" << box.height();

        // Its margin is at most two widths of the outer characters across and a share of the
        // glyphs' height up and down.
        const int firstWidth = rendered.characterWidth(0);
        const int lastWidth = rendered.characterWidth(line.match.size() - 1);
        EXPECT_LE(ink.left() - box.left(), 2 * firstWidth + tolerance) << "left " << box.left() << " ink " << ink.left();
        EXPECT_LE(box.right() - ink.right(), 2 * lastWidth + tolerance) << "right " << box.right() << " ink " << ink.right();
        const double padding = paddingShare * ink.height() + tolerance;
        EXPECT_LE(ink.top() - box.top(), padding) << "top " << box.top() << " ink " << ink.top();
        EXPECT_LE(box.bottom() - ink.bottom(), padding) << "bottom " << box.bottom() << " ink " << ink.bottom();
        if (line.before.isEmpty() && line.after.isEmpty()) {
            // With nothing beside it, the margin is there: past the last character by more than its width.
            EXPECT_GT(box.right() - ink.right(), lastWidth) << "right " << box.right() << " ink " << ink.right();
        }
    }
}

// The editor's redaction of a finding (its box grown by 4 pixels, as the editor makes it) on a
// line of ordinary screen text stops halfway to the words beside the match: it blacks out neither
// the end of the word before nor the start of the word after, and the finding's own box ends
// halfway across each gap.
TEST(FindingBoxTest, ARedactionStopsHalfwayToTheWordsBesideTheMatch)
{
    const QString sans = QStringLiteral("DejaVu Sans");
    const QString mono = QStringLiteral("DejaVu Sans Mono");
    const std::vector<Line> lines{
        {"a token between words", {760, 60}, {12, 34}, sans, 14, false, "paste ",
         "ghp_Vz6T3j17Udw1RD8Af1QkNTohNKbztQ3MUF72", " here", FindingType::apiKey},
        {"an address before two short words", {520, 60}, {12, 34}, sans, 16, false, "mail ", "ops-team@kestrune.dev",
         " will fit", FindingType::email},
        {"a key between words on a dark page", {640, 60}, {12, 34}, mono, 14, true, "key id ", "AKIA4NEBAMBC10T1MMWT",
         " expires soon", FindingType::apiKey},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.name);
        const Rendered rendered(line);
        const QRect ink = rendered.matchInk();
        const QRect before = rendered.beforeInk();
        const QRect after = rendered.afterInk();
        ASSERT_FALSE(ink.isEmpty() || before.isEmpty() || after.isEmpty());
        const auto recognised = OCRService::recognizeLines(rendered.image(), CancellationToken());
        ASSERT_TRUE(recognised.has_value());
        const auto found = TextFindingPipeline::findings(*recognised);
        ASSERT_EQ(found.size(), 1u) << "findings on the line";
        ASSERT_EQ(found[0].type, line.kind);
        // The match alone, however its letters were read: no word beside it joined on.
        EXPECT_EQ(found[0].matchedText.value_or(QString()).size(), line.match.size());

        const QSize size = rendered.image().size();
        const QRectF redaction = FindingGeometry::imageRect(found[0], size.width(), size.height(), 4);
        const auto columns = [](const QRectF& r) {
            return QStringLiteral("%1 to %2").arg(r.left()).arg(r.right()).toStdString();
        };
        // Pixel columns x .. x + 1 of ink: the redaction may meet them at an edge, never cover one.
        EXPECT_LE(redaction.left(), ink.left()) << columns(redaction) << " match ink from " << ink.left();
        EXPECT_GE(redaction.right(), ink.right() + 1) << columns(redaction) << " match ink to " << ink.right();
        EXPECT_GE(redaction.left(), before.right() + 1) << columns(redaction) << " word before ends at " << before.right();
        EXPECT_LE(redaction.right(), after.left()) << columns(redaction) << " word after starts at " << after.left();

        const QRectF box = FindingGeometry::imageRect(found[0], size.width(), size.height(), 0);
        const double gapBefore = ink.left() - (before.right() + 1);
        const double gapAfter = after.left() - (ink.right() + 1);
        EXPECT_GE(box.left(), before.right() + 1 + gapBefore / 2 - tolerance) << columns(box);
        EXPECT_LE(box.right(), ink.right() + 1 + gapAfter / 2 + tolerance) << columns(box);
    }
}

} // namespace
} // namespace KestruneKit

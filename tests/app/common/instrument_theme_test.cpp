/*
 * Checks the theme's colours, fonts, text styles and easing curve, and two views that draw with
 * them, against literal design values. Light and dark are chosen through a widget's palette, which
 * the theme's resolve() calls read. What depends on the installed fonts is measured at run time or
 * compared with a tolerance, and the easing curve is checked against a separate Bézier solver. The
 * fallback test needs the display face to be absent, so it has to run before the test that
 * registers the bundled fonts.
 */
#include "app/shell/BenchLayerView.h"
#include "app/common/InstrumentTheme.h"
#include "app/common/StatusPlateView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <cmath>

using namespace Kestrune;
namespace Theme = InstrumentTheme;

namespace {

// Sets just the two roles that the appearance is judged by. The others, Base among them, keep the
// application's defaults, which the bench view test relies on.
QPalette palette(bool light)
{
    QPalette palette;
    palette.setColor(QPalette::Window, light ? QColor("#F2F3F5") : QColor("#121316"));
    palette.setColor(QPalette::WindowText, light ? QColor("#1A1C20") : QColor("#F2F3F5"));
    return palette;
}

// Saves what a view looks like when KESTRUNE_SNAPSHOT_DIR names a folder, for a person to look at.
void snapshot(QWidget& view, const QString& name)
{
    const QString folder = qEnvironmentVariable("KESTRUNE_SNAPSHOT_DIR");
    if (!folder.isEmpty()) {
        view.grab().save(QDir(folder).filePath(name + ".png"));
    }
}

// The cubic Bézier (0,0) (x1,y1) (x2,y2) (1,1) at the x given, solved by bisection.
double bezierAt(double x, double x1, double y1, double x2, double y2)
{
    const auto coordinate = [](double t, double a, double b) {
        // The curve starts at 0 and ends at 1, so the first Bernstein term vanishes and the last
        // is t cubed. The same formula serves x, to find t, and y, to read the result.
        return 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t;
    };
    double low = 0;
    double high = 1;
    // Bisection works because x grows with t while x1 and x2 lie between 0 and 1. Sixty halvings
    // narrow the interval to about the precision of a double.
    for (int i = 0; i < 60; ++i) {
        const double middle = (low + high) / 2;
        (coordinate(middle, x1, x2) < x ? low : high) = middle;
    }
    return coordinate((low + high) / 2, y1, y2);
}

} // namespace

TEST(InstrumentThemeTest, DynamicColoursFollowTheViewsAppearance)
{
    QWidget light;
    light.setPalette(palette(true));
    QWidget dark;
    dark.setPalette(palette(false));
    EXPECT_TRUE(Theme::isLight(light));
    EXPECT_FALSE(Theme::isLight(dark));
    EXPECT_EQ(Theme::accent.resolve(light), QColor("#0E6E7B"));
    EXPECT_EQ(Theme::accent.resolve(dark), QColor("#57C7D4"));
    EXPECT_EQ(Theme::focusRing.resolve(dark).alphaF(), 0.8f);
    // rgb() leaves the alpha out, so this shows that the ring is the optic colour and differs from
    // it only in opacity.
    EXPECT_EQ(Theme::focusRing.resolve(dark).rgb(), Theme::optic.rgb());
    EXPECT_EQ(Theme::ground.resolve(dark), QColor("#121316"));
    EXPECT_EQ(Theme::hairline.resolve(light), QColor("#D4D7DC"));
    // A palette that is neither lighter nor darker than its text draws dark.
    QPalette flat;
    flat.setColor(QPalette::Window, Qt::gray);
    flat.setColor(QPalette::WindowText, Qt::gray);
    EXPECT_FALSE(Theme::isLight(flat));
    EXPECT_EQ(Theme::scrim55, QColor::fromRgbF(5 / 255.f, 6 / 255.f, 9 / 255.f, 0.55f));
}

TEST(InstrumentThemeTest, MissingFacesFallBackToTheSystemFontsOfTheWeightAsked)
{
    // An installed face would be found and nothing would fall back. The test also skips if the
    // registering test has already run in this process.
    if (Theme::hasFace("Space Grotesk", "Regular")) {
        GTEST_SKIP() << "the display face is installed";
    }
    const QFont bold = Theme::displayFont(14, QFont::Bold);
    EXPECT_EQ(bold.weight(), QFont::Bold);
    EXPECT_NEAR(QFontInfo(bold).pixelSize(), 14, 1); // the design's points are pixels
    const QFont mono = Theme::monoFont(10);
    EXPECT_TRUE(QFontInfo(mono).fixedPitch());
    EXPECT_EQ(mono.weight(), QFont::Normal);
}

TEST(InstrumentThemeTest, MonoStylesFixSizeLineHeightAndKern)
{
    struct Row {
        Theme::MonoText text;
        qreal size;
        qreal lineHeight;
        qreal kern;
    };
    const std::vector<Row> rows{
        {Theme::monoCaption("3 FINDINGS", Qt::white), 9, 12, 1.26},
        {Theme::monoLabel("800 x 600", Qt::white), 10, 13, 1.4},
        {Theme::monoLabelTight("800 x 600", Qt::white), 10, 13, 0.8},
    };
    for (const Row& row : rows) {
        EXPECT_NEAR(QFontInfo(row.text.font).pixelSize(), row.size, 1);
        EXPECT_EQ(row.text.minimumLineHeight, row.lineHeight);
        EXPECT_DOUBLE_EQ(row.text.kern, row.kern);
        // QFont keeps letter spacing in sixty-fourths, so 1.26 cannot come back exactly; the
        // style's own kern, checked above, can.
        EXPECT_NEAR(row.text.font.letterSpacing(), row.kern, 1.0 / 64);
        // Only a lower bound, since the line height is a minimum and a taller font may exceed it.
        EXPECT_GE(row.text.size().height(), row.lineHeight);
    }
    // The kern widens the text by about one kern per character.
    const qreal loose = Theme::monoLabel("0123456789", Qt::white).size().width();
    const qreal tight = Theme::monoLabelTight("0123456789", Qt::white).size().width();
    // Text and size are the same, so the glyph widths cancel out and only the kerns remain: ten
    // characters at 0.6 each make 6. The tolerance covers rounding.
    EXPECT_NEAR(loose - tight, 10 * (1.4 - 0.8), 1.0);
}

TEST(InstrumentThemeTest, EaseOutIsTheCubicBezierOfTheDesign)
{
    for (double x : {0.1, 0.25, 0.5, 0.75, 0.9}) {
        // A check at 0 or 1 would prove nothing, as an easing curve of this kind meets both ends;
        // the samples therefore lie between them.
        EXPECT_NEAR(Theme::easeOut().valueForProgress(x), bezierAt(x, 0.2, 0, 0, 1), 2e-3) << x;
    }
}

TEST(InstrumentThemeTest, AStatusPlateFitsItsTextAndDrawsOnThePlateColour)
{
    for (bool light : {false, true}) {
        QWidget host;
        // A child widget inherits its parent's palette, so setting it on the host decides the
        // plate's appearance too.
        host.setPalette(palette(light));
        host.resize(260, 60);
        StatusPlateView plate("REC 00:12", Theme::plateText, &host);
        plate.move(20, 18);
        const qreal textWidth = plate.text().size().width();
        // The text is rounded up before the padding is added, so a width of 61.3 gives 62 + 20 =
        // 82 and the last letter is not cut.
        EXPECT_EQ(plate.width(), static_cast<int>(std::ceil(textWidth)) + 20);
        EXPECT_EQ(plate.height(), 24);
        EXPECT_EQ(plate.accessibleName(), "REC 00:12");

        const QImage image = plate.grab().toImage();
        // At half height, x 3 lies in the padding before the text and x 0 on the border. The plate
        // has one colour in both appearances, while the border follows light or dark.
        EXPECT_EQ(QColor(image.pixel(3, 12)), Theme::plate);
        EXPECT_EQ(QColor(image.pixel(0, 12)), Theme::hairline.resolve(light));
        snapshot(host, light ? "status-plate-light" : "status-plate-dark");
    }
}

TEST(InstrumentThemeTest, ABenchViewReappliesItsColoursWhenItsAppearanceChanges)
{
    int applied = 0;
    BenchLayerView bench([&](BenchLayerView& view) {
        ++applied;
        QPalette colours = view.palette();
        colours.setColor(QPalette::Base, Theme::ground.resolve(view));
        view.setPalette(colours);
    });
    // The callback has already run once during construction, without waiting for a palette change.
    EXPECT_EQ(applied, 1);
    bench.setPalette(palette(true));
    // At least two and not exactly two, because the callback sets a palette itself and that may
    // cause another run.
    EXPECT_GE(applied, 2);
    // palette() leaves Base alone, so this value can only come from the callback having resolved
    // the ground colour for the light appearance.
    EXPECT_EQ(bench.palette().color(QPalette::Base), QColor("#F2F3F5"));
}

// Last in this file: once registered, the designed faces stay for the rest of the process.
TEST(InstrumentThemeTest, TheDesignedFacesAreBundledAndRegistered)
{
    EXPECT_EQ(Theme::registerBundledFonts(), 4);
    struct Face {
        const char* family;
        const char* style;
    };
    for (const Face& face : {Face{"Space Grotesk", "Regular"}, Face{"Space Grotesk", "Medium"},
                             Face{"Space Grotesk", "SemiBold"}, Face{"Geist Mono", "Regular"}}) {
        // Looks each face up by family and style, since the number returned above would not reveal
        // a font registered under another name.
        EXPECT_TRUE(Theme::hasFace(QString::fromLatin1(face.family), QString::fromLatin1(face.style)))
            << face.family << " " << face.style;
    }
    // QFontInfo reports the font actually matched, whereas QFont would just repeat the family
    // asked for, even after a fallback.
    EXPECT_EQ(QFontInfo(Theme::displayFont(14, QFont::DemiBold)).family(), QStringLiteral("Space Grotesk"));
    EXPECT_EQ(QFontInfo(Theme::monoFont(10)).family(), QStringLiteral("Geist Mono"));
    // Both subsets of the display face: a latin-ext letter is drawn by it, not by a fallback.
    EXPECT_TRUE(QFontMetrics(Theme::displayFont(14, QFont::Normal)).inFontUcs4(U'ő'));
}

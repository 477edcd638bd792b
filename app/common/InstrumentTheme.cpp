/*
 * Holds the colours, fonts, monospaced text and motion settings that views draw with. Fonts go
 * through setDesignSize, which reads the primary screen, so they need a running GUI application.
 * displayFont and monoFont look for their face on every call, so registerBundledFonts has to run
 * first; a font made earlier may be the system fallback and stays so. The mono styles all pass
 * through monoText, whose MonoText measures itself and then draws into that size. The colours are
 * namespace constants built during static initialisation, so static initialisers in other source
 * files must not read them.
 */
#include "app/common/InstrumentTheme.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QPainter>
#include <QTextLayout>
#include <QWidget>

namespace Kestrune::InstrumentTheme {

namespace {

// Unpacks 0xRRGGBB by shifting each channel down and masking it: 0x57C7D4 gives red 87, green 199,
// blue 212. Bits above the lowest 24 are dropped, so opacity comes only from alpha, from 0 to 1.
QColor rgb(unsigned value, qreal alpha = 1)
{
    QColor color = QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Replaces the alpha rather than multiplying it; the colour arrives by value, so the shared
// constant passed in keeps its own.
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

constexpr const char* displayFamily = "Space Grotesk";
constexpr const char* monoFamily = "Geist Mono";

} // namespace

bool isLight(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightnessF() > palette.color(QPalette::WindowText).lightnessF();
}

bool isLight(const QWidget& view)
{
    return isLight(view.palette());
}

// The optic and paper inks are the annotation palette's, so theme and inks stay one colour.
const QColor optic = rgb(0x57C7D4);
const QColor paper = rgb(0xEEF4F5);
const QColor plate = rgb(0x0E1013);
// The tints copy optic when they are initialised, so they must stay below it; constants in one
// source file are built in the order written.
const QColor optic07 = withAlpha(optic, 0.07);
const QColor optic35 = withAlpha(optic, 0.35);
const QColor optic70 = withAlpha(optic, 0.7);
const QColor optic80 = withAlpha(optic, 0.8);
const QColor signal = rgb(0xE8643C);
const QColor opticDeep = rgb(0x0E2E33);
const QColor opticDim = rgb(0x1D5C64);
const QColor opticPale = rgb(0x7FDBE6);
const QColor plateText = rgb(0xD7DBE0);
const QColor plateTextMuted = rgb(0x8B9096);
const QColor plateTextFaint = rgb(0x6C7078);
const QColor plateTextSecondary = rgb(0xC9CDD3);
const QColor scrim55 = rgb(0x050609, 0.55);
const QColor scrim80 = rgb(0x050609, 0.8);
const QColor hudGlowStart = rgb(0x2B5A62);
const QColor hudGlowEnd = rgb(0x1D4249);
const QColor hudBase = rgb(0x1B1E24);
const QColor editorDeepGround = rgb(0x0B0D12);
const QColor white = QColor(Qt::white);

// Each pair is light first, then dark. Both are QColor, so swapped values would still compile and
// simply show in the wrong appearance.
const DynamicColor editorGround{rgb(0xF2F3F5), rgb(0x0F1013)};
const DynamicColor ground{rgb(0xF2F3F5), rgb(0x121316)};
const DynamicColor groundRaised{rgb(0xFBFCFD), rgb(0x14161A)};
const DynamicColor groundSelected{rgb(0xE8F6F8), rgb(0x16181D)};
const DynamicColor groundHover{rgb(0xE9EBEE), rgb(0x1A1C21)};
const DynamicColor chromeGround{rgb(0xF2F3F5), rgb(0x17181C)};
const DynamicColor groundPressed{rgb(0xE9EBEE), rgb(0x0F1013)};
const DynamicColor well{rgb(0xDFE2E7), rgb(0x1C1E23)};
const DynamicColor hairline{rgb(0xD4D7DC), rgb(0x23252A)};
const DynamicColor hairlineActive{rgb(0xBBE2E7), rgb(0x2A2D34)};
const DynamicColor textPrimary{rgb(0x1A1C20), rgb(0xF2F3F5)};
const DynamicColor textSecondary{rgb(0x55585F), rgb(0xC9CDD3)};
const DynamicColor textReadout{rgb(0x33363C), rgb(0xD7DBE0)};
const DynamicColor textMuted{rgb(0x63676F), rgb(0x8B9096)};
const DynamicColor textFaint{rgb(0x7A7E86), rgb(0x6C7078)};
const DynamicColor inverseFill{rgb(0x1A1C20), rgb(0xEEF4F5)};
const DynamicColor accent{rgb(0x0E6E7B), optic};
const DynamicColor focusRing{rgb(0x0E6E7B), optic80};
const DynamicColor stageGroundTop{rgb(0xE6E8EC), rgb(0x14161B)};
const DynamicColor stageGroundBottom{rgb(0xDDE0E5), rgb(0x0C0D10)};

void setDesignSize(QFont& font, qreal points)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Falls back to 96 without a screen or with a resolution of zero, which would otherwise break
    // the division below.
    const qreal dpi = screen != nullptr && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96;
    // At 96 dpi a design size of 12 becomes 12 * 72 / 96 = 9 typographic points; at 72 dpi it
    // stays 12.
    font.setPointSizeF(points * 72 / dpi);
}

QFont systemFont(qreal points, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setWeight(weight);
    setDesignSize(font, points);
    return font;
}

int registerBundledFonts()
{
    int loaded = 0;
    const QDir fonts(QStringLiteral(":/Fonts"));
    for (const QString& name : fonts.entryList(QDir::Files)) {
        // A negative id means the file could not be loaded; it is skipped and only shows as a
        // lower count, and the font functions then use their fallbacks.
        if (QFontDatabase::addApplicationFont(fonts.filePath(name)) >= 0) {
            ++loaded;
        }
    }
    return loaded;
}

bool hasFace(const QString& family, const QString& style)
{
    return QFontDatabase::families().contains(family) && QFontDatabase::styles(family).contains(style);
}

QFont displayFont(qreal size, QFont::Weight weight)
{
    // Weights other than Medium and DemiBold share the Regular face, so Bold gives Regular when
    // the family is installed but a bold system font when it is not.
    const QString style = weight == QFont::Medium     ? QStringLiteral("Medium")
                        : weight == QFont::DemiBold ? QStringLiteral("SemiBold")
                                                      : QStringLiteral("Regular");
    QFont font;
    if (hasFace(QString::fromLatin1(displayFamily), style)) {
        // The 12 only satisfies the call; setDesignSize below overwrites it on both branches.
        font = QFontDatabase::font(QString::fromLatin1(displayFamily), style, 12);
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setWeight(weight);
    }
    setDesignSize(font, size);
    return font;
}

QFont monoFont(qreal size)
{
    QFont font;
    if (hasFace(QString::fromLatin1(monoFamily), QStringLiteral("Regular"))) {
        font = QFontDatabase::font(QString::fromLatin1(monoFamily), QStringLiteral("Regular"), 12);
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setWeight(QFont::Normal);
    }
    setDesignSize(font, size);
    return font;
}

QSizeF MonoText::size() const
{
    // Laid out rather than measured from the metrics, so the letter spacing counts.
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        // So wide that the text does not wrap whatever wrapMode says; naturalTextWidth then
        // reports only the part the text uses.
        line.setLineWidth(1e6);
    }
    layout.endLayout();
    const qreal width = line.isValid() ? line.naturalTextWidth() : 0;
    // The minimum only raises the height: with a minimum of 12, a font 11 high gives 12 and one 14
    // high gives 14.
    return {width, std::max(minimumLineHeight, QFontMetricsF(font).height())};
}

void MonoText::draw(QPainter& painter, QPointF topLeft) const
{
    // Measured afresh on each draw, so changes to the text or font are picked up. The box is as
    // wide as the unwrapped text, which leaves alignment hardly any room to act.
    const QSizeF extent = size();
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    QTextOption option(alignment);
    option.setWrapMode(wrapMode);
    painter.drawText(QRectF(topLeft, extent), text, option);
    painter.restore();
}

MonoText monoText(const QString& text, const QColor& color, QTextOption::WrapMode wrapMode, Qt::Alignment alignment,
                  qreal size, qreal lineHeight, qreal kern)
{
    QFont font = monoFont(size);
    // Spacing goes on after monoFont has chosen the face, and before any measuring, so size() and
    // draw() both include it.
    font.setLetterSpacing(QFont::AbsoluteSpacing, kern);
    return {text, font, color, lineHeight, wrapMode, alignment, kern};
}

MonoText monoCaption(const QString& text, const QColor& color, QTextOption::WrapMode wrapMode, Qt::Alignment alignment)
{
    // The kern is 0.14 of the size, 9 * 0.14 = 1.26; monoLabel keeps that ratio at size 10, while
    // monoLabelTight uses 0.08.
    return monoText(text, color, wrapMode, alignment, 9, 12, 1.26);
}

MonoText monoLabel(const QString& text, const QColor& color, QTextOption::WrapMode wrapMode, Qt::Alignment alignment)
{
    return monoText(text, color, wrapMode, alignment, 10, 13, 1.4);
}

MonoText monoLabelTight(const QString& text, const QColor& color, QTextOption::WrapMode wrapMode,
                        Qt::Alignment alignment)
{
    return monoText(text, color, wrapMode, alignment, 10, 13, 0.8);
}

const QEasingCurve& easeOut()
{
    static const QEasingCurve curve = [] {
        QEasingCurve bezier(QEasingCurve::BezierSpline);
        // Two control points, then the end point; an easing spline has to finish at (1, 1).
        bezier.addCubicBezierSegment(QPointF(0.2, 0), QPointF(0, 1), QPointF(1, 1));
        return bezier;
    }();
    return curve;
}

bool reducesMotion()
{
    // Qt's general UI effects switch is the desktop's "reduce motion" as the platform theme
    // reports it.
    return !QApplication::isEffectEnabled(Qt::UI_General);
}

namespace {
bool reduceTransparencySetting = false;
} // namespace

bool reduceTransparency()
{
    return reduceTransparencySetting;
}

void setReduceTransparency(bool on)
{
    // Only stores the flag and notifies nobody, so a view sees the change when it next asks.
    reduceTransparencySetting = on;
}

} // namespace Kestrune::InstrumentTheme

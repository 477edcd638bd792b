#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QPalette>
#include <QSizeF>
#include <QString>
#include <QTextOption>

class QPainter;
class QWidget;

namespace Kestrune {

// The application's one visual vocabulary: colours that follow the light or dark appearance of the
// view that draws them, fixed colours for dark plates and heads-up panels, the display and
// monospaced fonts with their fallbacks, the monospaced text styles of readouts and small labels,
// and the easing curve of every animation. Shared values, made once on first use.
namespace InstrumentTheme {

// Light exactly when the palette's window is lighter than its text; anything else draws dark.
bool isLight(const QPalette& palette);
bool isLight(const QWidget& view);

// A colour with a light and a dark value, resolved for the view that draws it.
struct DynamicColor {
    QColor light;
    QColor dark;

    QColor resolve(bool lightAppearance) const { return lightAppearance ? light : dark; }
    QColor resolve(const QWidget& view) const { return resolve(isLight(view)); }
};

// Fixed colours, the same in both appearances.
extern const QColor plate;
extern const QColor paper;
extern const QColor optic;
extern const QColor optic07;
extern const QColor optic35;
extern const QColor optic70;
extern const QColor optic80;
extern const QColor signal;
extern const QColor opticDeep;
extern const QColor opticDim;
extern const QColor opticPale;
extern const QColor plateText;
extern const QColor plateTextMuted;
extern const QColor plateTextFaint;
extern const QColor plateTextSecondary;
extern const QColor scrim55;
extern const QColor scrim80;
extern const QColor hudGlowStart;
extern const QColor hudGlowEnd;
extern const QColor hudBase;
extern const QColor editorDeepGround;
extern const QColor white;

// Colours that follow the appearance.
extern const DynamicColor editorGround;
extern const DynamicColor ground;
extern const DynamicColor groundRaised;
extern const DynamicColor groundSelected;
extern const DynamicColor groundHover;
extern const DynamicColor chromeGround;
extern const DynamicColor groundPressed;
extern const DynamicColor well;
extern const DynamicColor hairline;
extern const DynamicColor hairlineActive;
extern const DynamicColor textPrimary;
extern const DynamicColor textSecondary;
extern const DynamicColor textReadout;
extern const DynamicColor textMuted;
extern const DynamicColor textFaint;
extern const DynamicColor inverseFill;
extern const DynamicColor accent;
extern const DynamicColor focusRing;
extern const DynamicColor stageGroundTop;
extern const DynamicColor stageGroundBottom;

// Sets a font's size in the design's points, which are device-independent pixels; Qt's point
// sizes are typographic points, converted with the screen's logical resolution.
void setDesignSize(QFont& font, qreal points);
// The system font at a size in the design's points.
QFont systemFont(qreal points, QFont::Weight weight = QFont::Normal);

// Registers the fonts shipped in the resource folder "Fonts"; gives how many loaded.
int registerBundledFonts();

// "SpaceGrotesk-Medium" for medium, "SpaceGrotesk-SemiBold" for demi-bold, else
// "SpaceGrotesk-Regular", at the size in points; the system font of that size and weight when the
// face is missing.
QFont displayFont(qreal size, QFont::Weight weight);
// "GeistMono-Regular" at the size; the system's fixed-pitch font at regular weight when missing.
QFont monoFont(qreal size);
// Whether a face of the family and style is installed.
bool hasFace(const QString& family, const QString& style);

// A monospaced text in one style: font, colour, minimum line height, wrapping, alignment and
// letter spacing (points).
struct MonoText {
    QString text;
    QFont font;
    QColor color;
    qreal minimumLineHeight = 0;
    QTextOption::WrapMode wrapMode = QTextOption::WordWrap;
    Qt::Alignment alignment = Qt::AlignLeading;
    qreal kern = 0; // also set on the font, which keeps it only to 1/64 point
    // The size of the text on one line: its advance and its line height.
    QSizeF size() const;
    // Draws the text with its top left at the point.
    void draw(QPainter& painter, QPointF topLeft) const;
};

MonoText monoText(const QString& text, const QColor& color, QTextOption::WrapMode wrapMode, Qt::Alignment alignment,
                  qreal size, qreal lineHeight, qreal kern);
MonoText monoCaption(const QString& text, const QColor& color, QTextOption::WrapMode wrapMode = QTextOption::WordWrap,
                     Qt::Alignment alignment = Qt::AlignLeading);
MonoText monoLabel(const QString& text, const QColor& color, QTextOption::WrapMode wrapMode = QTextOption::WordWrap,
                   Qt::Alignment alignment = Qt::AlignLeading);
MonoText monoLabelTight(const QString& text, const QColor& color,
                        QTextOption::WrapMode wrapMode = QTextOption::WordWrap,
                        Qt::Alignment alignment = Qt::AlignLeading);

// The cubic Bézier timing with control points (0.2, 0) and (0, 1).
const QEasingCurve& easeOut();

// Whether state changes apply at once instead of animating (the desktop asks for reduced motion).
bool reducesMotion();
// Whether the desktop asks for less transparency. X11 desktops have no such setting, so it reads
// false unless set (tests set it).
bool reduceTransparency();
void setReduceTransparency(bool on);

} // namespace InstrumentTheme
} // namespace Kestrune

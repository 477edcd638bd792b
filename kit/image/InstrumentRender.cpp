#include "kit/image/InstrumentRender.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>

#include <cmath>

namespace KestruneKit::InstrumentRender {

namespace {

// A surface at the text resolution that font metrics are read against, so that measuring never
// depends on the screen's resolution.
const QPaintDevice* metricsDevice()
{
    static const QImage device = [] {
        QImage image(1, 1, QImage::Format_RGBA8888_Premultiplied);
        const int dotsPerMeter = static_cast<int>(std::lround(textDotsPerInch / 0.0254));
        image.setDotsPerMeterX(dotsPerMeter);
        image.setDotsPerMeterY(dotsPerMeter);
        return image;
    }();
    return &device;
}

QFontMetricsF metrics(double fontSize)
{
    return QFontMetricsF(font(fontSize), metricsDevice());
}

// The family that carries the annotation face, looked up once: the family named by the face's
// PostScript name, or a family registered under the face's full name.
struct AnnotationFace {
    QString family;
    QString style;
};

std::optional<AnnotationFace> annotationFace()
{
    static const std::optional<AnnotationFace> face = []() -> std::optional<AnnotationFace> {
        const QStringList families = QFontDatabase::families();
        if (families.contains(QStringLiteral("Space Grotesk"))
            && QFontDatabase::styles(QStringLiteral("Space Grotesk")).contains(QStringLiteral("SemiBold"))) {
            return AnnotationFace{QStringLiteral("Space Grotesk"), QStringLiteral("SemiBold")};
        }
        if (families.contains(QStringLiteral("Space Grotesk SemiBold"))) {
            return AnnotationFace{QStringLiteral("Space Grotesk SemiBold"), QString()};
        }
        return std::nullopt;
    }();
    return face;
}

} // namespace

RGB rgb(AnnotationColor color)
{
    switch (color) {
    case AnnotationColor::optic: return {87, 199, 212};
    case AnnotationColor::paper: return {238, 244, 245};
    case AnnotationColor::yellow: return {255, 196, 0};
    case AnnotationColor::red: return {229, 72, 77};
    case AnnotationColor::green: return {22, 163, 74};
    }
    return {87, 199, 212};
}

QColor qColor(RGB rgb, double alpha)
{
    return QColor::fromRgbF(rgb.red / 255.0f, rgb.green / 255.0f, rgb.blue / 255.0f, static_cast<float>(alpha));
}

QFont font(double size)
{
    QFont font;
    if (const auto face = annotationFace()) {
        font = QFont(face->family);
        if (!face->style.isEmpty()) {
            font.setStyleName(face->style);
        }
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setWeight(QFont::DemiBold);
    }
    // Sizes that are not a positive finite number fall back to the smallest size Qt takes, so a
    // broken size never reaches the font engine.
    const double points = size * 72.0 / textDotsPerInch;
    font.setPointSizeF(std::isfinite(points) && points > 0 ? points : 1.0);
    return font;
}

double ascent(double fontSize)
{
    return metrics(fontSize).ascent();
}

QRectF textBounds(const QString& string, QPointF origin, double fontSize)
{
    const QFontMetricsF m = metrics(fontSize);
    const double width = string.isEmpty() ? 0.0 : m.horizontalAdvance(string);
    return {origin.x(), origin.y(), width, m.ascent() + m.descent()};
}

} // namespace KestruneKit::InstrumentRender

/*
 * Works out the numbers of a backdrop frame from the content's size alone, with no shared state.
 * The margin comes first; the canvas size builds on it, and the cap check builds on the canvas
 * size. Shadow measures are fractions of the margin. The cap makes a fixed ratio give way, while
 * the refusal limits apply to a canvas of any ratio.
 */
#include "kit/image/FrameGeometry.h"

#include "kit/core/Rounding.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit::FrameGeometry {

namespace {

// Expects a whole number: 51 becomes 52, but 2.5 would become 3.5.
double madeEven(double value)
{
    return std::fmod(value, 2.0) != 0 ? value + 1 : value;
}

struct PaddingRule {
    double fraction;
    double minimum;
    double maximum;
};

PaddingRule rule(FramePadding padding)
{
    switch (padding) {
    case FramePadding::small: return {0.03, 24, 100};
    case FramePadding::medium: return {0.06, 48, 200};
    case FramePadding::large: return {0.10, 80, 320};
    }
    // A value outside the enumeration gets the medium rule.
    return {0.06, 48, 200};
}

} // namespace

double padding(FramePadding padding, double width, double height)
{
    const PaddingRule r = rule(padding);
    double p = roundHalfAwayFromZero(std::max(width, height) * r.fraction);
    // Written so that a size that is not a number ends at the minimum.
    if (!(p >= r.minimum)) {
        p = r.minimum;
    }
    if (p > r.maximum) {
        p = r.maximum;
    }
    // The bounds in the rules are even, so this step cannot push the margin past its maximum.
    return madeEven(p);
}

QSizeF canvasSize(FramePadding paddingCase, FrameRatio ratio, QSizeF content)
{
    const double p = padding(paddingCase, content.width(), content.height());
    const auto e = aspect(ratio);
    if (!e) {
        return {content.width() + 2 * p, content.height() + 2 * p};
    }
    double width = std::ceil(content.width() + 2 * p);
    double height = std::ceil(content.height() + 2 * p);
    // Cross-multiplying compares the shapes without dividing. 1792 by 1092 at 16:9 compares 16128
    // with 17472, so it is too narrow and its width must grow.
    const bool wide = width * e->height >= height * e->width;
    width = madeEven(width);
    height = madeEven(height);
    if (wide) {
        return {width, std::max(height, 2 * roundHalfAwayFromZero(width * e->height / e->width / 2))};
    }
    // Halving, rounding and doubling gives an even side: 1092 * 16 / 9 is 1941.3, which becomes
    // 1942. The maximum keeps rounding from cutting into the margin.
    return {std::max(width, 2 * roundHalfAwayFromZero(height * e->width / e->height / 2)), height};
}

QPointF contentOrigin(QSizeF canvas, QSizeF content)
{
    return {std::floor((canvas.width() - content.width()) / 2), std::floor((canvas.height() - content.height()) / 2)};
}

double cornerRadius(double width, double height)
{
    // Shorter sides up to 400 give 8 and those from 1200 give 24.
    return std::clamp(roundHalfAwayFromZero(std::min(width, height) * 0.02), 8.0, 24.0);
}

double shadowOffset(double padding)
{
    return roundHalfAwayFromZero(padding / 6);
}

double shadowBlur(double padding)
{
    return roundHalfAwayFromZero(padding / 3);
}

bool passesPixelCap(FramePadding padding, FrameRatio ratio, QSizeF content)
{
    if (ratio == FrameRatio::automatic) {
        return false;
    }
    const QSizeF canvas = canvasSize(padding, ratio, content);
    return canvas.width() * canvas.height() > pixelCap;
}

std::optional<QString> canvasRefusal(double width, double height)
{
    // The negated range test also refuses a side that is not a number.
    const auto sideOutside = [](double side) { return !(side >= 1 && side <= maxCanvasSide); };
    if (sideOutside(width) || sideOutside(height)) {
        return QStringLiteral("has a side outside 1 to 1048576 pixels");
    }
    // Two allowed sides can still be too much together, such as 40000 by 30000.
    if (width * height > maxCanvasArea) {
        return QStringLiteral("holds more than 1073741824 pixels, past any capture's frame");
    }
    return std::nullopt;
}

} // namespace KestruneKit::FrameGeometry

/*
 * Gives the frame choices their labels, colours and proportions, and decides when a fixed ratio
 * has to give way. The lookups are plain switches whose last return covers a value outside the
 * enumeration. Fitting a style and explaining the fallback rest on the same cap test, so for one
 * capture size the notice appears exactly when the fitted ratio changes. Neither changes the style
 * it is called on.
 */
#include "kit/image/FrameStyle.h"

#include "kit/image/FrameGeometry.h"
#include "kit/overlay/ContrastRatio.h"

namespace KestruneKit {

QString displayName(FrameBackground background)
{
    switch (background) {
    case FrameBackground::bench: return QStringLiteral("Bench");
    case FrameBackground::paper: return QStringLiteral("Paper");
    case FrameBackground::optic: return QStringLiteral("Optic");
    case FrameBackground::yellow: return QStringLiteral("Yellow");
    case FrameBackground::red: return QStringLiteral("Red");
    case FrameBackground::green: return QStringLiteral("Green");
    }
    return {};
}

// A new background needs its own case here, or it would be painted in the bench colour.
InstrumentRender::RGB rgb(FrameBackground background)
{
    switch (background) {
    case FrameBackground::bench: return InstrumentRender::bench;
    case FrameBackground::paper: return {238, 244, 245};
    case FrameBackground::optic: return {87, 199, 212};
    case FrameBackground::yellow: return {255, 196, 0};
    case FrameBackground::red: return {229, 72, 77};
    case FrameBackground::green: return {22, 163, 74};
    }
    return InstrumentRender::bench;
}

QString displayName(FrameGradient gradient)
{
    switch (gradient) {
    case FrameGradient::night: return QStringLiteral("Night");
    case FrameGradient::optic: return QStringLiteral("Optic");
    case FrameGradient::paper: return QStringLiteral("Paper");
    case FrameGradient::dawn: return QStringLiteral("Dawn");
    case FrameGradient::sea: return QStringLiteral("Sea");
    case FrameGradient::moss: return QStringLiteral("Moss");
    case FrameGradient::plum: return QStringLiteral("Plum");
    case FrameGradient::sand: return QStringLiteral("Sand");
    }
    return {};
}

// The order matters: the first colour lies at the top-left corner and the second at the
// bottom-right. A value outside the enumeration gets night's colours.
std::array<InstrumentRender::RGB, 2> stops(FrameGradient gradient)
{
    using RGB = InstrumentRender::RGB;
    switch (gradient) {
    case FrameGradient::night: return {RGB{23, 24, 28}, RGB{11, 12, 14}};
    case FrameGradient::optic: return {RGB{87, 199, 212}, RGB{14, 110, 123}};
    case FrameGradient::paper: return {RGB{242, 243, 245}, RGB{212, 215, 220}};
    case FrameGradient::dawn: return {RGB{244, 198, 106}, RGB{217, 87, 58}};
    case FrameGradient::sea: return {RGB{14, 110, 123}, RGB{23, 24, 28}};
    case FrameGradient::moss: return {RGB{62, 159, 98}, RGB{23, 53, 42}};
    case FrameGradient::plum: return {RGB{122, 76, 158}, RGB{42, 24, 56}};
    case FrameGradient::sand: return {RGB{233, 216, 184}, RGB{184, 154, 106}};
    }
    return {RGB{23, 24, 28}, RGB{11, 12, 14}};
}

bool isDark(FrameGradient gradient)
{
    for (const auto& stop : stops(gradient)) {
        const ContrastRatio::RGB colour{double(stop.red), double(stop.green), double(stop.blue)};
        // One stop that is not dark enough settles it. By the WCAG formula moss's first stop has a
        // luminance of about 0.27, just over the 0.25 limit, so moss is not dark although its
        // second stop is. The negated comparison counts a luminance that is not a number as not
        // dark.
        if (!(ContrastRatio::luminance(colour) < frameGradientDarkLuminance)) {
            return false;
        }
    }
    return true;
}

QString FrameGround::displayName() const
{
    if (const auto* background = std::get_if<FrameBackground>(&value)) {
        // The qualified name is needed: inside this member a plain displayName would find the
        // member itself and hide the free functions.
        return KestruneKit::displayName(*background);
    }
    if (const auto* gradient = std::get_if<FrameGradient>(&value)) {
        return KestruneKit::displayName(*gradient);
    }
    return QStringLiteral("Image");
}

QString displayName(FramePadding padding)
{
    switch (padding) {
    case FramePadding::small: return QStringLiteral("Small");
    case FramePadding::medium: return QStringLiteral("Medium");
    case FramePadding::large: return QStringLiteral("Large");
    }
    return {};
}

QString displayName(FrameRatio ratio)
{
    switch (ratio) {
    case FrameRatio::automatic: return QStringLiteral("Auto");
    case FrameRatio::square: return QStringLiteral("1:1");
    case FrameRatio::fourThree: return QStringLiteral("4:3");
    case FrameRatio::sixteenNine: return QStringLiteral("16:9");
    case FrameRatio::fourFive: return QStringLiteral("4:5");
    case FrameRatio::nineSixteen: return QStringLiteral("9:16");
    }
    return {};
}

// Width comes first, so 4:5 is upright. None tells the canvas computation to keep the padded
// content's own shape, so it must stay distinct from 1:1.
std::optional<FrameAspect> aspect(FrameRatio ratio)
{
    switch (ratio) {
    case FrameRatio::automatic: return std::nullopt;
    case FrameRatio::square: return FrameAspect{1, 1};
    case FrameRatio::fourThree: return FrameAspect{4, 3};
    case FrameRatio::sixteenNine: return FrameAspect{16, 9};
    case FrameRatio::fourFive: return FrameAspect{4, 5};
    case FrameRatio::nineSixteen: return FrameAspect{9, 16};
    }
    return std::nullopt;
}

FrameBackground FrameStyle::background() const
{
    if (const auto* background = std::get_if<FrameBackground>(&ground.value)) {
        return *background;
    }
    // A gradient or picture has no background of its own, so this answer cannot be told apart from
    // a real bench fill; look at the ground itself where that matters.
    return FrameBackground::bench;
}

void FrameStyle::setBackground(FrameBackground background)
{
    // Replaces the whole ground, dropping a gradient or picture; padding and ratio stay.
    ground = FrameGround::fill(background);
}

FrameStyle FrameStyle::fitted(double captureWidth, double captureHeight) const
{
    FrameStyle style = *this;
    if (FrameGeometry::passesPixelCap(padding, ratio, QSizeF(captureWidth, captureHeight))) {
        // The auto ratio is exempt from the cap, so fitting a fitted style again for the same size
        // changes nothing.
        style.ratio = FrameRatio::automatic;
    }
    return style;
}

std::optional<QString> FrameStyle::autoFallbackNotice(double captureWidth, double captureHeight) const
{
    const QSizeF capture(captureWidth, captureHeight);
    if (!FrameGeometry::passesPixelCap(padding, ratio, capture)) {
        return std::nullopt;
    }
    // Both sizes use the same padding, so they differ only by the ratio. For a 12000 by 8000
    // capture at 1:1 with medium padding, the refused canvas is 12400 by 12400, 153760000 pixels,
    // and the kept one 12400 by 8400.
    const QSizeF refused = FrameGeometry::canvasSize(padding, ratio, capture);
    const QSizeF kept = FrameGeometry::canvasSize(padding, FrameRatio::automatic, capture);
    return QStringLiteral("the %1 canvas for a %2 by %3 capture would be %4 by %5, %6 pixels, past the frame's cap "
                          "of 80000000; framed at Auto, %7 by %8, the padding kept")
        .arg(displayName(ratio), QString::asprintf("%.0f", captureWidth), QString::asprintf("%.0f", captureHeight),
             QString::asprintf("%.0f", refused.width()), QString::asprintf("%.0f", refused.height()),
             QString::asprintf("%.0f", refused.width() * refused.height()),
             QString::asprintf("%.0f", kept.width()), QString::asprintf("%.0f", kept.height()));
}

} // namespace KestruneKit

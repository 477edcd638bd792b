#pragma once

#include "kit/core/RawValue.h"
#include "kit/image/InstrumentRender.h"

#include <QImage>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>
#include <variant>

namespace KestruneKit {

// Solid grounds of a backdrop frame.
enum class FrameBackground { bench, paper, optic, yellow, red, green };

constexpr auto rawValueTable(FrameBackground)
{
    return std::to_array<RawValueEntry<FrameBackground>>({
        {FrameBackground::bench, "bench"},
        {FrameBackground::paper, "paper"},
        {FrameBackground::optic, "optic"},
        {FrameBackground::yellow, "yellow"},
        {FrameBackground::red, "red"},
        {FrameBackground::green, "green"},
    });
}

QString displayName(FrameBackground background);
InstrumentRender::RGB rgb(FrameBackground background);

// Two-stop gradients laid from the canvas's top-left corner (first stop) to its bottom-right
// corner (second stop).
enum class FrameGradient { night, optic, paper, dawn, sea, moss, plum, sand };

constexpr auto rawValueTable(FrameGradient)
{
    return std::to_array<RawValueEntry<FrameGradient>>({
        {FrameGradient::night, "night"},
        {FrameGradient::optic, "optic"},
        {FrameGradient::paper, "paper"},
        {FrameGradient::dawn, "dawn"},
        {FrameGradient::sea, "sea"},
        {FrameGradient::moss, "moss"},
        {FrameGradient::plum, "plum"},
        {FrameGradient::sand, "sand"},
    });
}

QString displayName(FrameGradient gradient);
std::array<InstrumentRender::RGB, 2> stops(FrameGradient gradient);

// Both stops darker than this relative luminance make a dark gradient.
inline constexpr double frameGradientDarkLuminance = 0.25;

// Dark gradients are painted with dithering, since their slow ramps band at 8 bits.
bool isDark(FrameGradient gradient);

// A picture chosen by the user. The token is its identity: pictures are never compared.
struct FrameImage {
    QImage image;
    QUuid token;
    friend bool operator==(const FrameImage& a, const FrameImage& b) { return a.token == b.token; }
};

// What fills the canvas.
struct FrameGround {
    std::variant<FrameBackground, FrameGradient, FrameImage> value;

    static FrameGround fill(FrameBackground background) { return {background}; }
    static FrameGround gradient(FrameGradient gradient) { return {gradient}; }
    static FrameGround image(FrameImage image) { return {std::move(image)}; }

    // The label of the background or gradient, or "Image".
    QString displayName() const;

    friend bool operator==(const FrameGround&, const FrameGround&) = default;
};

// Margin around the capture.
enum class FramePadding { small, medium, large };

constexpr auto rawValueTable(FramePadding)
{
    return std::to_array<RawValueEntry<FramePadding>>({
        {FramePadding::small, "small"},
        {FramePadding::medium, "medium"},
        {FramePadding::large, "large"},
    });
}

QString displayName(FramePadding padding);

// Canvas aspect; auto keeps the padded capture's own shape.
enum class FrameRatio { automatic, square, fourThree, sixteenNine, fourFive, nineSixteen };

constexpr auto rawValueTable(FrameRatio)
{
    return std::to_array<RawValueEntry<FrameRatio>>({
        {FrameRatio::automatic, "auto"},
        {FrameRatio::square, "square"},
        {FrameRatio::fourThree, "fourThree"},
        {FrameRatio::sixteenNine, "sixteenNine"},
        {FrameRatio::fourFive, "fourFive"},
        {FrameRatio::nineSixteen, "nineSixteen"},
    });
}

// "Auto", "1:1", "4:3", ...
QString displayName(FrameRatio ratio);

// Width and height of the aspect; none for auto.
struct FrameAspect {
    double width = 0;
    double height = 0;
};
std::optional<FrameAspect> aspect(FrameRatio ratio);

// The backdrop of one capture.
struct FrameStyle {
    FrameGround ground = FrameGround::fill(FrameBackground::bench);
    FramePadding padding = FramePadding::medium;
    FrameRatio ratio = FrameRatio::automatic;

    // A fill of the background with medium padding and the auto ratio.
    explicit FrameStyle(FrameBackground background)
        : ground(FrameGround::fill(background))
    {
    }
    FrameStyle(FrameGround ground, FramePadding padding, FrameRatio ratio)
        : ground(std::move(ground)), padding(padding), ratio(ratio)
    {
    }

    // The fill's background; bench for a gradient or a picture.
    FrameBackground background() const;
    // Makes the ground a fill of the background.
    void setBackground(FrameBackground background);

    // The style as it frames a capture of that size: the ratio becomes auto when its canvas
    // would pass the pixel cap; padding and ground are kept.
    FrameStyle fitted(double captureWidth, double captureHeight) const;

    // Why the style falls back to auto for a capture of that size, or none when it does not.
    std::optional<QString> autoFallbackNotice(double captureWidth, double captureHeight) const;

    friend bool operator==(const FrameStyle&, const FrameStyle&) = default;
};

} // namespace KestruneKit

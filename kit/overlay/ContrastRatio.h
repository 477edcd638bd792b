#pragma once

namespace KestruneKit {

// sRGB luminance, contrast and mixing of colours.
namespace ContrastRatio {

// A colour with channels on the scale 0 to 255.
struct RGB {
    double red = 0;
    double green = 0;
    double blue = 0;
    friend bool operator==(const RGB&, const RGB&) = default;
};

// Relative luminance of the sRGB standard, 0 to 1; channels outside 0 ... 255 count as the
// nearest end.
double luminance(const RGB& color);

// (lighter + 0.05) / (darker + 0.05): 1 to 21, whatever the order of the colours.
double ratio(const RGB& a, const RGB& b);

// first x t + second x (1 - t) per channel, with t clamped to 0 ... 1.
RGB mix(const RGB& first, const RGB& second, double fraction);

} // namespace ContrastRatio
} // namespace KestruneKit

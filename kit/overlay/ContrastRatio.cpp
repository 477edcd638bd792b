/*
 * Undoes the sRGB transfer curve per channel, weights the results into one luminance and builds
 * the contrast of two colours on that; mixing works on the encoded channel values directly.
 */
#include "kit/overlay/ContrastRatio.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit::ContrastRatio {

namespace {

double linearised(double channel)
{
    const double c = std::clamp(channel / 255.0, 0.0, 1.0);
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

} // namespace

double luminance(const RGB& color)
{
    return 0.2126 * linearised(color.red) + 0.7152 * linearised(color.green) + 0.0722 * linearised(color.blue);
}

double ratio(const RGB& a, const RGB& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // The 0.05 terms keep the divisor above zero: white against black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

RGB mix(const RGB& first, const RGB& second, double fraction)
{
    const double t = fraction <= 0 ? 0.0 : (fraction > 1 ? 1.0 : fraction);
    return {first.red * t + second.red * (1 - t), first.green * t + second.green * (1 - t),
            first.blue * t + second.blue * (1 - t)};
}

} // namespace KestruneKit::ContrastRatio

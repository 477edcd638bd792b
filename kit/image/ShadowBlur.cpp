/*
 * Renders a path as a blurred 8-bit coverage mask. blurredMask() draws the path into a reduced
 * plane, blurs it there with a sigma reduced by the same factor, and enlarges the result to the
 * region's size. blurPlane() approximates the Gaussian with three box passes along the rows and
 * three along the columns, using widths from boxesForGaussian(). The running sums make the cost of
 * a pass independent of the blur radius.
 */
#include "kit/image/ShadowBlur.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace KestruneKit::ShadowBlur {

namespace {

// One box pass along a line, zero beyond its ends.
void boxPass(const std::uint8_t* in, std::uint8_t* out, int count, int radius)
{
    // Keeps a running sum: one sample enters and one leaves per step. With radius 1 the input 0,
    // 30, 0 becomes 10, 10, 10. The buffers must not overlap, since samples behind the current one
    // are read again as they leave.
    const std::uint32_t window = 2 * std::uint32_t(radius) + 1;
    std::uint32_t sum = 0;
    for (int i = 0; i < std::min(radius, count); ++i) {
        sum += in[i];
    }
    for (int i = 0; i < count; ++i) {
        if (i + radius < count) {
            sum += in[i + radius];
        }
        if (i - radius - 1 >= 0) {
            sum -= in[i - radius - 1];
        }
        // Adding half the window rounds to nearest. The divisor stays the full window near the
        // ends too, so values fade out there.
        out[i] = std::uint8_t((sum + window / 2) / window);
    }
}

} // namespace

// Picks odd widths, so that a box has a centre pixel, and mixes two neighbouring sizes to come
// near the wanted variance. For sigma 2 the ideal width is 4.12, so lower is 3 and upper 5; m is
// 1.5, rounded to 2, which gives 3, 3, 5. Sigma 0 gives 1, 1, 1, which leaves the plane as it is.
std::array<int, 3> boxesForGaussian(double sigma)
{
    constexpr int passes = 3;
    const double ideal = std::sqrt(12 * sigma * sigma / passes + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0) {
        --lower;
    }
    lower = std::max(lower, 1);
    const int upper = lower + 2;
    const double m = std::round((12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes)
                                / (-4.0 * lower - 4));
    std::array<int, 3> sizes{};
    for (int i = 0; i < passes; ++i) {
        sizes[std::size_t(i)] = i < m ? lower : upper;
    }
    return sizes;
}

// The columns are walked together, a row at a time, so memory is read in order.
void blurPlane(std::uint8_t* plane, int width, int height, qsizetype stride, double sigma)
{
    const auto boxes = boxesForGaussian(sigma);
    std::vector<std::uint8_t> line(std::size_t(std::max(width, height)));
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = plane + y * stride;
        for (const int box : boxes) {
            boxPass(row, line.data(), width, (box - 1) / 2);
            std::copy_n(line.data(), width, row);
        }
    }
    std::vector<std::uint8_t> scratch(std::size_t(stride) * std::size_t(height));
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(width));
    std::uint8_t* a = plane;
    std::uint8_t* b = scratch.data();
    for (const int box : boxes) {
        const int radius = (box - 1) / 2;
        const auto window = std::uint32_t(2 * radius + 1);
        // The same running sum as in boxPass(), kept once per column; it starts from zero for each
        // box.
        std::fill(sums.begin(), sums.end(), 0u);
        for (int y = 0; y < std::min(radius, height); ++y) {
            for (int x = 0; x < width; ++x) {
                sums[std::size_t(x)] += a[y * stride + x];
            }
        }
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* entering = y + radius < height ? a + (y + radius) * stride : nullptr;
            const std::uint8_t* leaving = y - radius - 1 >= 0 ? a + (y - radius - 1) * stride : nullptr;
            std::uint8_t* out = b + y * stride;
            for (int x = 0; x < width; ++x) {
                std::uint32_t& sum = sums[std::size_t(x)];
                sum += entering ? entering[x] : 0u;
                sum -= leaving ? leaving[x] : 0u;
                out[x] = std::uint8_t((sum + window / 2) / window);
            }
        }
        std::swap(a, b);
    }
    // The planes swap roles after each box, so an odd number of passes leaves the result in the
    // scratch buffer.
    if (a != plane) {
        std::copy_n(a, std::size_t(stride) * std::size_t(height), plane);
    }
}

QImage blurredMask(const QPainterPath& content, double offset, const QRect& region, double sigma)
{
    // A sigma of 10 gives a factor of 5, and the reduced plane is then blurred with sigma 2.
    const int factor = std::max(1, int(std::floor(sigma / 2)));
    // The extra samples leave a right and a lower neighbour for the interpolation below.
    const int lowWidth = region.width() / factor + 2;
    const int lowHeight = region.height() / factor + 2;
    QImage low(lowWidth, lowHeight, QImage::Format_Alpha8);
    QImage mask(region.size(), QImage::Format_Alpha8);
    if (low.isNull() || mask.isNull()) {
        return {};
    }
    low.fill(0);
    {
        QPainter painter(&low);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.scale(1.0 / factor, 1.0 / factor);
        // Being set after the scale, the translation applies to the path first, in full-size
        // units: the region's corner moves to the origin and the content goes down by offset.
        painter.translate(-region.x(), offset - region.y());
        painter.fillPath(content, Qt::black);
    }
    blurPlane(low.bits(), lowWidth, lowHeight, low.bytesPerLine(), sigma / factor);

    // Bilinear enlargement: mask pixel centres sit at (i + 0.5) / factor - 0.5 in the low plane.
    std::vector<int> column(std::size_t(region.width()));
    std::vector<std::uint16_t> columnWeight(std::size_t(region.width()));
    for (int x = 0; x < region.width(); ++x) {
        const double u = std::max(0.0, (x + 0.5) / factor - 0.5);
        // Keeps column + 1 inside the row. At factor 5, x = 3 gives u = 0.2, so column 0 with
        // weight 51 of 256.
        column[std::size_t(x)] = std::min(int(u), lowWidth - 2);
        columnWeight[std::size_t(x)] = std::uint16_t(std::lround((u - column[std::size_t(x)]) * 256));
    }
    std::vector<std::uint16_t> upper(std::size_t(region.width()));
    std::vector<std::uint16_t> lower(std::size_t(region.width()));
    const auto widen = [&](int lowRow, std::vector<std::uint16_t>& out) {
        const std::uint8_t* source = low.constScanLine(lowRow);
        for (int x = 0; x < region.width(); ++x) {
            const int c = column[std::size_t(x)];
            const std::uint32_t w = columnWeight[std::size_t(x)];
            // The two weights add up to 256, so the largest result is 255 * 256 = 65280, which
            // fits in 16 bits.
            out[std::size_t(x)] = std::uint16_t(source[c] * (256 - w) + source[c + 1] * w);
        }
    };
    int widenedRow = -1;
    for (int y = 0; y < region.height(); ++y) {
        const double v = std::max(0.0, (y + 0.5) / factor - 0.5);
        const int row = std::min(int(v), lowHeight - 2);
        const auto w = std::uint32_t(std::lround((v - row) * 256));
        // Neighbouring mask rows often share the same pair of low rows, so the widened pair is
        // kept until the row changes.
        if (row != widenedRow) {
            widen(row, upper);
            widen(row + 1, lower);
            widenedRow = row;
        }
        std::uint8_t* out = mask.scanLine(y);
        for (int x = 0; x < region.width(); ++x) {
            const std::uint32_t value = upper[std::size_t(x)] * (256 - w) + lower[std::size_t(x)] * w;
            // The weights of both directions multiply to 65536; adding half of that before the
            // shift rounds to nearest.
            out[x] = std::uint8_t((value + 32768) >> 16);
        }
    }
    return mask;
}

} // namespace KestruneKit::ShadowBlur

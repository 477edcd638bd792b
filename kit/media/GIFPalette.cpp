/*
 * Chooses a small set of colours from a histogram and maps pixels to them. The constructor runs
 * medianCut first and buildLookupGrid second, because the grid is computed from the finished
 * colours. index then searches only the candidates of one grid cell, and indices calls it for
 * colours its cache does not hold. The position of a colour in m_flat is its palette index
 * throughout.
 */
#include "kit/media/GIFPalette.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KestruneKit {
namespace {

struct Point {
    std::array<int, 3> color; // average red, green, blue
    std::size_t entry;
};

// Rounds halves up in whole numbers: sum 5 over count 2 gives (10 + 2) / 4 = 3. The count must not
// be zero.
uchar average(quint64 sum, quint64 count)
{
    return static_cast<uchar>(std::min<quint64>(255, (2 * sum + count) / (2 * count)));
}

} // namespace

// Boxes are ranges of the points array, which is reordered in place as they split. A point keeps
// the number of its entry, so the exact sums can still be found after the reordering. With
// maxColors below 2 the single starting box is averaged as it is.
QByteArray GIFPalette::medianCut(const std::vector<GIFHistogram::Entry>& entries, int maxColors)
{
    if (entries.empty()) {
        return QByteArray(3, '\0');
    }
    std::vector<Point> points;
    points.reserve(entries.size());
    quint64 total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        points.push_back({{average(e.red, e.count), average(e.green, e.count), average(e.blue, e.count)}, i});
        total += e.count;
    }
    std::vector<Box> boxes{{0, static_cast<qsizetype>(points.size()), total, points.size() >= 2}};

    while (maxColors >= 2 && static_cast<int>(boxes.size()) < maxColors) {
        Box* chosen = nullptr;
        for (Box& box : boxes) {
            // The most populous box that can be split goes first; on a tie the earlier one stays
            // chosen.
            if (box.splittable && (!chosen || box.population > chosen->population)) {
                chosen = &box;
            }
        }
        if (!chosen) {
            break;
        }
        const auto first = points.begin() + chosen->lo;
        const auto last = points.begin() + chosen->hi;
        std::array<int, 3> low{255, 255, 255};
        std::array<int, 3> high{0, 0, 0};
        for (auto p = first; p != last; ++p) {
            for (int c = 0; c < 3; ++c) {
                low[c] = std::min(low[c], p->color[c]);
                high[c] = std::max(high[c], p->color[c]);
            }
        }
        const int red = high[0] - low[0];
        const int green = high[1] - low[1];
        const int blue = high[2] - low[2];
        // The widest channel is cut. Ties favour green, then red: equal ranges of 10 in all three
        // pick green, while red 10, green 5, blue 10 picks red.
        const int axis = (blue > red && blue > green) ? 2 : (red > green ? 0 : 1);
        // Different entries can have the same rounded average, and no threshold separates them.
        // Clearing the flag takes the box out of the running, so the loop still ends.
        if (high[axis] == low[axis]) {
            chosen->splittable = false;
            continue;
        }
        std::array<quint64, 256> counts{};
        for (auto p = first; p != last; ++p) {
            counts[static_cast<std::size_t>(p->color[axis])] += entries[p->entry].count;
        }
        int median = low[axis];
        quint64 running = 0;
        for (int v = low[axis]; v <= high[axis]; ++v) {
            running += counts[static_cast<std::size_t>(v)];
            if (2 * running >= chosen->population) {
                median = v;
                break;
            }
        }
        // Staying below the maximum keeps both halves non-empty. With 1 pixel at 10 and 9 pixels
        // at 20 the median is 20, so the threshold becomes 19 and the two values part.
        const int threshold = std::min(high[axis] - 1, median);
        const auto middle = std::partition(first, last, [&](const Point& p) { return p.color[axis] <= threshold; });
        quint64 lowerPopulation = 0;
        for (auto p = first; p != middle; ++p) {
            lowerPopulation += entries[p->entry].count;
        }
        const qsizetype split = middle - points.begin();
        const Box upper{split, chosen->hi, chosen->population - lowerPopulation, chosen->hi - split >= 2};
        chosen->hi = split;
        chosen->population = lowerPopulation;
        chosen->splittable = split - chosen->lo >= 2;
        boxes.push_back(upper); // after the last use of `chosen`
    }

    QByteArray flat;
    flat.reserve(static_cast<qsizetype>(boxes.size()) * 3);
    for (const Box& box : boxes) {
        quint64 count = 0;
        std::array<quint64, 3> sums{};
        for (qsizetype i = box.lo; i < box.hi; ++i) {
            const auto& e = entries[points[static_cast<std::size_t>(i)].entry];
            count += e.count;
            sums[0] += e.red;
            sums[1] += e.green;
            sums[2] += e.blue;
        }
        // The colour is the mean of the original pixels in the box, weighted by count, not the
        // mean of its rounded points.
        for (quint64 sum : sums) {
            flat.append(static_cast<char>(average(sum, count)));
        }
    }
    return flat;
}

// The clamp to 1 ... 256 lets a palette index fit in one byte.
GIFPalette::GIFPalette(const GIFHistogram& histogram, int maxColors)
    : m_flat(medianCut(histogram.entries(), std::clamp(maxColors, 1, GIFPalette::maxColors)))
{
    buildLookupGrid();
}

std::vector<std::array<uchar, 3>> GIFPalette::colors() const
{
    std::vector<std::array<uchar, 3>> result;
    for (int j = 0; j < count(); ++j) {
        const auto* p = reinterpret_cast<const uchar*>(m_flat.constData()) + 3 * j;
        result.push_back({p[0], p[1], p[2]});
    }
    return result;
}

// Cells are stored back to back: the candidates of cell c run from m_cellStarts[c] up to, but not
// including, m_cellStarts[c + 1]. Even with 256 candidates in all 32768 cells the offsets fit in
// qint32.
void GIFPalette::buildLookupGrid()
{
    // Twice the distance from a cell's centre to its farthest colour, in doubled units.
    constexpr double cellReach = 24.24871130596428;
    const auto palette = colors();
    std::vector<qint64> distances(palette.size());
    m_cellStarts.assign(cellCount + 1, 0);
    m_candidates.clear();
    for (int c = 0; c < cellCount; ++c) {
        // A cell spans 8 values per channel, so its centre falls on a half; doubling keeps it
        // whole. Cell coordinate 2 covers 16 ... 23, with centre 19.5, doubled to 39 = 16 x 2 + 7.
        const qint64 centre[3] = {16 * (c / 1024) + 7, 16 * ((c / 32) % 32) + 7, 16 * (c % 32) + 7};
        qint64 nearest = std::numeric_limits<qint64>::max();
        for (std::size_t j = 0; j < palette.size(); ++j) {
            qint64 d = 0;
            for (int k = 0; k < 3; ++k) {
                const qint64 delta = centre[k] - 2 * palette[j][static_cast<std::size_t>(k)];
                d += delta * delta;
            }
            distances[j] = d;
            nearest = std::min(nearest, d);
        }
        if (!palette.empty()) {
            // By the triangle inequality, an entry farther from the centre than the nearest one
            // plus twice the cell's radius cannot win for a colour inside the cell. The extra 1
            // and the rounding up absorb floating-point error, at worst admitting a few needless
            // candidates.
            const double reach = std::sqrt(static_cast<double>(nearest)) + cellReach + 1;
            const auto threshold = static_cast<qint64>(std::ceil(reach * reach));
            for (std::size_t j = 0; j < palette.size(); ++j) {
                if (distances[j] <= threshold) {
                    m_candidates.push_back(static_cast<uchar>(j));
                }
            }
        }
        m_cellStarts[static_cast<std::size_t>(c) + 1] = static_cast<qint32>(m_candidates.size());
    }
}

// The cell number must be formed as in buildLookupGrid: (8, 0, 16) falls in cell 1024 + 0 + 2 =
// 1026. Candidates are stored in rising order, so the strict comparison below keeps the lower
// index on a tie.
uchar GIFPalette::index(uchar red, uchar green, uchar blue) const
{
    const std::size_t cell = static_cast<std::size_t>((red >> 3) * 1024 + (green >> 3) * 32 + (blue >> 3));
    const auto* flat = reinterpret_cast<const uchar*>(m_flat.constData());
    int best = std::numeric_limits<int>::max();
    uchar result = 0;
    for (qint32 i = m_cellStarts[cell]; i < m_cellStarts[cell + 1]; ++i) {
        const uchar j = m_candidates[static_cast<std::size_t>(i)];
        const int dr = red - flat[3 * j];
        const int dg = green - flat[3 * j + 1];
        const int db = blue - flat[3 * j + 2];
        const int d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            result = j;
        }
    }
    return result;
}

// The stride counts bytes and applies to the input only; the output rows follow one another
// without padding.
void GIFPalette::indices(const uchar* bgra, int width, int height, qsizetype stride, uchar* out) const
{
    if (width <= 0 || height <= 0) {
        return;
    }
    struct CacheSlot {
        quint32 colorPlusOne = 0;
        uchar index = 0;
    };
    // One slot per hash value, picked by the top 12 bits. A colliding colour overwrites the slot,
    // which costs another search but does not change the result. Storing the colour plus one keeps
    // black apart from an empty slot.
    std::array<CacheSlot, 4096> cache{};
    quint32 previous = 0xFFFFFFFF; // no colour is this
    uchar previousIndex = 0;
    for (int y = 0; y < height; ++y) {
        const uchar* row = bgra + y * stride;
        for (int x = 0; x < width; ++x) {
            quint32 color;
            std::memcpy(&color, row + x * 4, sizeof color);
            color = qFromLittleEndian(color) & 0xFFFFFF;
            if (color != previous) {
                CacheSlot& slot = cache[static_cast<quint32>(color * 0x9E3779B1u) >> 20];
                if (slot.colorPlusOne != color + 1) {
                    slot.colorPlusOne = color + 1;
                    slot.index = index(static_cast<uchar>(color >> 16), static_cast<uchar>(color >> 8),
                                       static_cast<uchar>(color));
                }
                previous = color;
                previousIndex = slot.index;
            }
            *out++ = previousIndex;
        }
    }
}

} // namespace KestruneKit

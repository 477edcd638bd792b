#pragma once

#include "kit/media/GIFHistogram.h"

#include <QByteArray>

#include <array>
#include <vector>

namespace KestruneKit {

// The one palette of a GIF: at most 256 colours chosen from a histogram by median cut, and a
// lookup grid of 32 x 32 x 32 cells listing, for each cell, the only palette entries that can be
// nearest to a colour inside it.
class GIFPalette {
public:
    static constexpr int maxColors = 256;
    static constexpr int cellCount = 32 * 32 * 32;

    struct Box {
        qsizetype lo = 0;
        qsizetype hi = 0; // exclusive
        quint64 population = 0;
        bool splittable = false;
    };

    GIFPalette(const GIFHistogram& histogram, int maxColors);

    // The colours as R, G, B bytes.
    const QByteArray& flat() const { return m_flat; }
    int count() const { return static_cast<int>(m_flat.size() / 3); }
    std::vector<std::array<uchar, 3>> colors() const;
    const std::vector<qint32>& cellStarts() const { return m_cellStarts; }
    const std::vector<uchar>& candidates() const { return m_candidates; }

    // The nearest palette colour (squared distance; the lower index on a tie).
    uchar index(uchar red, uchar green, uchar blue) const;
    // The index of every pixel of a BGRA frame, row-major, into `out` (width x height bytes).
    void indices(const uchar* bgra, int width, int height, qsizetype stride, uchar* out) const;

    // The median-cut colours as R, G, B bytes; one black colour for no entries.
    static QByteArray medianCut(const std::vector<GIFHistogram::Entry>& entries, int maxColors);

    friend bool operator==(const GIFPalette&, const GIFPalette&) = default;

private:
    void buildLookupGrid();

    QByteArray m_flat;
    std::vector<qint32> m_cellStarts;
    std::vector<uchar> m_candidates;
};

} // namespace KestruneKit

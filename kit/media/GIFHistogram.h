#pragma once

#include <QtGlobal>

#include <vector>

namespace KestruneKit {

// Counts the colours of BGRA frames for the GIF palette: an open-addressing table of quantised
// colours with their pixel counts and the sums of their exact channel values. Beyond 131,072
// distinct keys every colour is coarsened by one more bit per channel instead of growing, so its
// memory stays bounded.
class GIFHistogram {
public:
    static constexpr int maxKeys = 131072;

    struct Entry {
        quint32 key = 0; // the quantised colour, R x 65536 + G x 256 + B
        quint64 count = 0;
        quint64 red = 0; // sums of the unquantised channel values
        quint64 green = 0;
        quint64 blue = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    GIFHistogram();

    // Counts every pixel of a frame (alpha ignored), one insertion per run of equal colour.
    void add(const uchar* bgra, int width, int height, qsizetype stride);
    void insert(quint32 color, quint64 count);

    // The occupied slots, sorted by key.
    std::vector<Entry> entries() const;

    int capacityLog2() const { return m_capacityLog2; }
    int used() const { return m_used; }
    quint32 shift() const { return m_shift; }

private:
    static quint32 quantize(quint32 color, quint32 shift);
    // The slot holding `stored`, or the empty slot where it belongs.
    std::size_t slotFor(quint32 stored) const;
    void rehash(int capacityLog2, bool coarser);

    std::vector<quint32> m_keys; // 0: empty; otherwise the quantised colour + 1
    std::vector<quint64> m_counts;
    std::vector<quint64> m_sums; // red, green, blue per slot
    int m_capacityLog2 = 12;
    int m_used = 0;
    quint32 m_shift = 0;
};

} // namespace KestruneKit

/*
 * Gathers pixel colours into a hash table that starts small, doubles while it may, and then trades
 * colour precision for space. add turns rows into runs and passes them to insert, which finds a
 * slot through slotFor and calls rehash when a new key does not fit. The key, count and sum arrays
 * share one slot numbering, so they are resized together.
 */
#include "kit/media/GIFHistogram.h"

#include <algorithm>
#include <cstring>

#include <QtEndian>

namespace KestruneKit {
namespace {

constexpr quint32 goldenRatio = 0x9E3779B1u;

// Bytes 10 20 30 FF in memory (hexadecimal) give 0x302010: blue is lowest and alpha is masked off.
// The copy avoids an unaligned read.
quint32 pixelColor(const uchar* pixel)
{
    quint32 value;
    std::memcpy(&value, pixel, sizeof value);
    return qFromLittleEndian(value) & 0xFFFFFF;
}

} // namespace

// The array sizes must match the initial m_capacityLog2 of 12, because slotFor derives its hash
// shift from that field.
GIFHistogram::GIFHistogram()
    : m_keys(std::size_t{1} << 12, 0), m_counts(std::size_t{1} << 12, 0), m_sums(3 * (std::size_t{1} << 12), 0)
{
}

quint32 GIFHistogram::quantize(quint32 color, quint32 shift)
{
    if (shift >= 8) {
        return 0;
    }
    const quint32 red = ((color >> 16) & 0xFF) >> shift;
    const quint32 green = ((color >> 8) & 0xFF) >> shift;
    const quint32 blue = (color & 0xFF) >> shift;
    return red << 16 | green << 8 | blue;
}

// The top bits of the product choose the start, then probing moves on linearly and wraps. It ends
// because insert keeps at least half of the slots empty.
std::size_t GIFHistogram::slotFor(quint32 stored) const
{
    const std::size_t mask = m_keys.size() - 1;
    std::size_t slot = m_capacityLog2 == 0 ? 0 : static_cast<quint32>(stored * goldenRatio) >> (32 - m_capacityLog2);
    while (m_keys[slot] != 0 && m_keys[slot] != stored) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

void GIFHistogram::insert(quint32 color, quint64 count)
{
    std::size_t slot = 0;
    for (;;) {
        const quint32 stored = quantize(color, m_shift) + 1;
        slot = slotFor(stored);
        if (m_keys[slot] == stored) {
            break;
        }
        // A new key needs a table twice the new key count: 4096 slots take 2048 keys, and the next
        // one doubles the table. At maxKeys the shift rises instead. Either way the loop starts
        // again, since the key or its slot may have changed.
        if (m_used + 1 <= maxKeys && m_keys.size() >= 2 * static_cast<std::size_t>(m_used + 1)) {
            m_keys[slot] = stored;
            ++m_used;
            break;
        }
        if (m_used + 1 <= maxKeys) {
            rehash(m_capacityLog2 + 1, false);
        } else {
            ++m_shift;
            rehash(m_capacityLog2, true);
        }
    }
    m_counts[slot] += count;
    // The sums take the exact channels, so averages keep their precision after the keys are
    // coarsened.
    m_sums[3 * slot] += ((color >> 16) & 0xFF) * count;
    m_sums[3 * slot + 1] += ((color >> 8) & 0xFF) * count;
    m_sums[3 * slot + 2] += (color & 0xFF) * count;
}

void GIFHistogram::rehash(int capacityLog2, bool coarser)
{
    std::vector<quint32> keys(std::size_t{1} << capacityLog2, 0);
    std::vector<quint64> counts(keys.size(), 0);
    std::vector<quint64> sums(3 * keys.size(), 0);
    std::swap(keys, m_keys);
    std::swap(counts, m_counts);
    std::swap(sums, m_sums);
    m_capacityLog2 = capacityLog2;
    m_used = 0;
    for (std::size_t old = 0; old < keys.size(); ++old) {
        if (keys[old] == 0) {
            continue;
        }
        const quint32 key = keys[old] - 1;
        // Old keys already carry the earlier shift, so one more bit brings them to the new
        // m_shift. Keys that become equal share a slot and their counts and sums are added:
        // 0x000002 and 0x000003 both become 0x000001.
        const quint32 stored = (coarser ? quantize(key, 1) : key) + 1;
        const std::size_t slot = slotFor(stored);
        if (m_keys[slot] != stored) {
            m_keys[slot] = stored;
            ++m_used;
        }
        m_counts[slot] += counts[old];
        for (int c = 0; c < 3; ++c) {
            m_sums[3 * slot + c] += sums[3 * old + c];
        }
    }
}

void GIFHistogram::add(const uchar* bgra, int width, int height, qsizetype stride)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        const uchar* row = bgra + y * stride;
        int x = 0;
        while (x < width) {
            const quint32 color = pixelColor(row + x * 4);
            int end = x + 1;
            while (end < width && pixelColor(row + end * 4) == color) {
                ++end;
            }
            insert(color, static_cast<quint64>(end - x));
            x = end;
        }
    }
}

std::vector<GIFHistogram::Entry> GIFHistogram::entries() const
{
    std::vector<Entry> result;
    result.reserve(static_cast<std::size_t>(m_used));
    for (std::size_t slot = 0; slot < m_keys.size(); ++slot) {
        if (m_keys[slot] != 0) {
            result.push_back({m_keys[slot] - 1, m_counts[slot], m_sums[3 * slot], m_sums[3 * slot + 1], m_sums[3 * slot + 2]});
        }
    }
    // Sorting makes the result independent of slot order and table size.
    std::ranges::sort(result, {}, &Entry::key);
    return result;
}

} // namespace KestruneKit

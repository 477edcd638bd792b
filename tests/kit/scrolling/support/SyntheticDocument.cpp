/*
 * Paints a deterministic page into one bitmap of four bytes per pixel and cuts window-sized frames
 * out of it. The constructor sums the section heights, then fills the page row by row with the
 * painter of each section's band. Both frameAt overloads only read that finished bitmap, so the
 * same offset gives the same frame each time. The noise and the glyphs come from hash, which
 * depends on nothing but its arguments; there is no generator state, and rows could be painted in
 * any order.
 */
#include "SyntheticDocument.h"

#include <algorithm>
#include <cstring>

namespace KestruneKit::Testing {
namespace {

// Scrambles a value by multiplying and xor-shifting. The arithmetic is unsigned, so overflow wraps
// and the result is the same on each machine.
quint64 mix(quint64 value)
{
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// Folds the arguments in one after the other, so swapping two of them gives another value. Callers
// pass a different constant last for each purpose, which keeps, say, word spaces independent of
// ink levels at the same line and glyph.
quint64 hash(quint64 seed, quint64 a, quint64 b = 0, quint64 c = 0)
{
    return mix(mix(mix(seed ^ mix(a)) ^ b) ^ c);
}

// The cast keeps the low eight bits, so callers pass levels from 0 to 255. The three colour bytes
// are equal, which makes their order irrelevant.
void putGrey(std::uint8_t* pixel, int level)
{
    pixel[0] = pixel[1] = pixel[2] = static_cast<std::uint8_t>(level);
    pixel[3] = 255;
}

// A glyph of 7 columns in an advance of 8 leaves one blank column, and 10 glyph rows in a line of
// 14 leave four blank rows of leading.
constexpr qint64 glyphWidth = 7;
constexpr qint64 glyphAdvance = 8;
constexpr qint64 glyphRows = 10;
constexpr qint64 lineHeight = 14;

// Whether pixel (column, row) of glyph g of a line is ink. A glyph is a few vertical stems and
// horizontal bars, so neighbouring rows share most of their ink as in real type, while stems
// ending and bars beginning make rows differ.
bool glyphInk(quint64 seed, qint64 line, qint64 g, qint64 column, qint64 row)
{
    // Column and row stay out of this hash: each pixel of a glyph must replay the same draws, or
    // the stems and bars would not join up into one shape.
    const quint64 shape = hash(seed, static_cast<quint64>(line), static_cast<quint64>(g), 3);
    quint64 bits = shape;
    // Each draw remixes the bits, so the order of the calls is part of the page's content; adding
    // or moving one changes the glyphs.
    const auto take = [&bits](quint64 range) {
        const quint64 value = bits % range;
        bits = mix(bits);
        return static_cast<qint64>(value);
    };
    const qint64 stems = 2 + take(2);
    for (qint64 i = 0; i < stems; ++i) {
        // A stem is two columns wide, except at x = 6, where the second falls outside the glyph.
        // The latest top is 3 and the earliest bottom 6, so it covers at least three rows.
        const qint64 x = take(glyphWidth);
        const qint64 top = take(4);
        const qint64 bottom = 6 + take(5);
        if ((column == x || column == x + 1) && row >= top && row < bottom) {
            return true;
        }
    }
    const qint64 bars = 1 + take(2);
    for (qint64 i = 0; i < bars; ++i) {
        const qint64 y = take(glyphRows);
        const qint64 left = take(3);
        const qint64 right = 4 + take(4);
        if (row == y && column >= left && column < right) {
            return true;
        }
    }
    return false;
}

// One row of a text band: ragged lines of glyphs with blank leading between the lines.
void textRow(std::uint8_t* out, qint64 width, qint64 row, quint64 seed)
{
    const qint64 line = row / lineHeight;
    const qint64 inLine = row % lineHeight;
    // The buffer arrives uninitialised, so the row is whitened first; the leading, the margins and
    // the word spaces rely on it.
    for (qint64 x = 0; x < width; ++x) {
        putGrey(out + x * 4, 255);
    }
    if (inLine >= glyphRows) {
        return;
    }
    const qint64 margin = 12;
    // Up to a quarter of the width is taken off the right end. At width 240 the hash is reduced
    // modulo 61, so lines end between columns 168 and 228.
    const qint64 lineEnd = width - margin - static_cast<qint64>(hash(seed, static_cast<quint64>(line), 1) % static_cast<quint64>(width / 4 + 1));
    for (qint64 g = 0; margin + g * glyphAdvance + glyphWidth <= lineEnd; ++g) {
        if (hash(seed, static_cast<quint64>(line), static_cast<quint64>(g), 2) % 7 == 0) {
            continue; // a space between words
        }
        const int ink = 20 + static_cast<int>(hash(seed, static_cast<quint64>(line), static_cast<quint64>(g), 4) % 40);
        for (qint64 i = 0; i < glyphWidth; ++i) {
            if (glyphInk(seed, line, g, i, inLine)) {
                putGrey(out + (margin + g * glyphAdvance + i) * 4, ink);
            }
        }
    }
}

void distinctRow(std::uint8_t* out, qint64 width, qint64 row, quint64 seed)
{
    for (qint64 x = 0; x < width; ++x) {
        // Three neighbouring columns share one noise colour.
        const quint64 noise = hash(seed, static_cast<quint64>(row), static_cast<quint64>(x / 3), 7);
        out[x * 4 + 0] = static_cast<std::uint8_t>(noise);
        out[x * 4 + 1] = static_cast<std::uint8_t>(noise >> 8);
        out[x * 4 + 2] = static_cast<std::uint8_t>(noise >> 16);
        out[x * 4 + 3] = 255;
    }
    // The row number written in the first columns keeps every row distinct whatever the noise.
    for (qint64 bit = 0; bit < 24 && bit * 2 + 1 < width; ++bit) {
        // A set bit is black, lowest bit first, two columns per bit: row 5 starts black, white,
        // black, then stays white up to column 47.
        const int level = (row >> bit) & 1 ? 0 : 255;
        putGrey(out + bit * 2 * 4, level);
        putGrey(out + (bit * 2 + 1) * 4, level);
    }
}

void stripeRow(std::uint8_t* out, qint64 width, qint64 row, quint64 seed)
{
    // The hash takes the phase instead of the row, so row 45 of a section repeats row 5 exactly.
    const qint64 phase = row % 40;
    for (qint64 x = 0; x < width; ++x) {
        const int level = phase < 20 ? static_cast<int>(hash(seed, static_cast<quint64>(phase), static_cast<quint64>(x / 2), 11) & 0xFF) : 250;
        putGrey(out + x * 4, level);
    }
}

} // namespace

SyntheticDocument::SyntheticDocument(qint64 width, const std::vector<Section>& sections, quint64 seed)
    : m_bitmap(0, 0, QByteArray())
{
    qint64 height = 0;
    for (const Section& section : sections) {
        height += section.rows;
    }
    QByteArray pixels(static_cast<qsizetype>(width * height * 4), Qt::Uninitialized);
    auto* out = reinterpret_cast<std::uint8_t*>(pixels.data());
    qint64 y = 0;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        // The section's index goes into its seed, so two sections of the same textual band get
        // different text.
        const quint64 sectionSeed = hash(seed, s, 99);
        for (qint64 r = 0; r < sections[s].rows; ++r, ++y) {
            std::uint8_t* row = out + y * width * 4;
            switch (sections[s].band) {
            case Band::text:
                textRow(row, width, r, sectionSeed);
                break;
            case Band::distinctRows:
                // This band takes the page row y, not the section row r, so row numbers stay
                // unique across several such sections.
                distinctRow(row, width, y, sectionSeed);
                break;
            case Band::stripes:
                stripeRow(row, width, r, sectionSeed);
                break;
            case Band::blank:
                std::memset(row, 255, static_cast<std::size_t>(width * 4));
                break;
            case Band::gradient:
                for (qint64 x = 0; x < width; ++x) {
                    // Falls from 230 to 30 over the first 200 rows and stays at 30 after that.
                    putGrey(row + x * 4, static_cast<int>(230 - std::min<qint64>(r, 200)));
                }
                break;
            }
        }
    }
    m_bitmap = Bitmap(width, height, std::move(pixels));
}

Bitmap SyntheticDocument::frameAt(qint64 offset, const Window& window) const
{
    const qint64 width = m_bitmap.width();
    const qint64 viewport = window.frameHeight - window.headerRows - window.footerRows;
    QByteArray pixels(static_cast<qsizetype>(width * window.frameHeight * 4), Qt::Uninitialized);
    auto* out = reinterpret_cast<std::uint8_t*>(pixels.data());
    const qint64 rowBytes = width * 4;
    for (qint64 y = 0; y < window.frameHeight; ++y) {
        std::uint8_t* row = out + y * rowBytes;
        if (y < window.headerRows || y >= window.headerRows + viewport) {
            // Sticky chrome: a fixed pattern that differs from row to row.
            for (qint64 x = 0; x < width; ++x) {
                // The pattern depends on the frame row and not on the offset, so the chrome is
                // identical in each frame however far the page has scrolled.
                putGrey(row + x * 4, static_cast<int>(hash(77, static_cast<quint64>(y), static_cast<quint64>(x / 5)) % 120) + 60);
            }
            continue;
        }
        // The offset is used unclamped here, so the caller keeps offset plus viewport within the
        // page.
        std::memcpy(row, m_bitmap.row(offset + y - window.headerRows).data(), static_cast<std::size_t>(rowBytes));
    }
    if (window.scrollBar && viewport > 0) {
        // The minimum of 1 avoids dividing by zero when the page fits the viewport. For a viewport
        // of 1000 over 2000 rows the thumb is 500 tall, and at offset 500 it starts at row 250.
        const qint64 travel = std::max<qint64>(m_bitmap.height() - viewport, 1);
        const qint64 thumb = std::max<qint64>(viewport * viewport / std::max<qint64>(m_bitmap.height(), 1), 12);
        const qint64 thumbTop = (viewport - thumb) * std::clamp<qint64>(offset, 0, travel) / travel;
        for (qint64 y = 0; y < viewport; ++y) {
            std::uint8_t* row = out + (window.headerRows + y) * rowBytes;
            const bool onThumb = y >= thumbTop && y < thumbTop + thumb;
            for (qint64 x = width - 8; x < width; ++x) {
                putGrey(row + x * 4, onThumb ? 120 : 235);
            }
        }
    }
    return Bitmap(width, window.frameHeight, std::move(pixels));
}

Bitmap SyntheticDocument::frameAt(qint64 offset, qint64 height) const
{
    return m_bitmap.rows(offset, offset + height);
}

std::uint32_t greyPixel(int level)
{
    const auto l = static_cast<std::uint32_t>(level);
    // The level must lie within 0 to 255; a larger one would spill into the neighbouring channel.
    return 0xFF000000u | (l << 16) | (l << 8) | l;
}

int noiseLevel(qint64 y, qint64 x)
{
    return static_cast<int>(hash(5, static_cast<quint64>(y), static_cast<quint64>(x)) & 0xFF);
}

SyntheticDocument textDocument(qint64 width, qint64 height, quint64 seed)
{
    return SyntheticDocument(width, {{SyntheticDocument::Band::text, height}}, seed);
}

} // namespace KestruneKit::Testing

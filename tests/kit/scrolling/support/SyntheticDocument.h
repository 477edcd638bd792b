#pragma once

#include "kit/image/Bitmap.h"

#include <vector>

namespace KestruneKit::Testing {

// A deterministic tall page to scroll over in tests: a stack of bands of known content, the same
// bytes for the same seed on every machine.
class SyntheticDocument {
public:
    enum class Band {
        text, // lines of random glyphs with blank leading between them
        distinctRows, // noise in which every row differs from every other row
        stripes, // a 40-row pattern repeated: 20 textured rows, 20 blank rows
        blank, // white
        gradient, // grey that darkens by one level per row, below any tolerance
    };
    struct Section {
        Band band;
        qint64 rows;
    };

    SyntheticDocument(qint64 width, const std::vector<Section>& sections, quint64 seed = 1);

    const Bitmap& bitmap() const { return m_bitmap; }
    qint64 width() const { return m_bitmap.width(); }
    qint64 height() const { return m_bitmap.height(); }

    // How a window shows the page: a viewport between an optional sticky header and footer, and
    // optionally a scroll-bar thumb over the viewport's right edge.
    struct Window {
        qint64 frameHeight = 0;
        qint64 headerRows = 0;
        qint64 footerRows = 0;
        bool scrollBar = false;
    };

    // The frame the window shows when scrolled down by `offset` document rows.
    Bitmap frameAt(qint64 offset, const Window& window) const;
    // The document rows offset ..< offset + height, as a plain window without chrome shows them.
    Bitmap frameAt(qint64 offset, qint64 height) const;

private:
    Bitmap m_bitmap;
};

// An opaque grey pixel for Bitmap's pixel function.
std::uint32_t greyPixel(int level);

// A well-mixed pseudo-random grey level (0 to 255) for row y and column x.
int noiseLevel(qint64 y, qint64 x);

// A text page of the given size, the common fixture.
SyntheticDocument textDocument(qint64 width, qint64 height, quint64 seed = 1);

} // namespace KestruneKit::Testing

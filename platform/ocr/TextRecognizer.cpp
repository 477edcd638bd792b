/*
 * Locates a stretch of recognised text in its image by merging the boxes of the glyphs it
 * overlaps.
 */
#include "platform/ocr/TextRecognizer.h"

namespace KestrunePlatform {

TextRecognizer::~TextRecognizer() = default;

std::optional<QRectF> RecognizedText::boundingBox(qsizetype start, qsizetype length) const
{
    if (length <= 0 || start < 0 || start + length > string.size()) {
        return std::nullopt;
    }
    const qsizetype end = start + length;
    std::optional<QRectF> box;
    for (const Glyph& glyph : glyphs) {
        // Both ranges are half-open: a glyph at 3 of length 2 meets range 4 ..< 6, but not 5 ..<
        // 7.
        if (glyph.start < end && start < glyph.start + glyph.length) {
            // QRectF::united ignores empty rectangles, and a word gap has no width.
            box = box ? QRectF(QPointF(std::min(box->left(), glyph.box.left()), std::min(box->top(), glyph.box.top())),
                               QPointF(std::max(box->right(), glyph.box.right()),
                                       std::max(box->bottom(), glyph.box.bottom())))
                      : glyph.box;
        }
    }
    // Still none if no glyph overlapped: `read` appends a symbol's text even when the engine gives
    // it no box.
    return box;
}

} // namespace KestrunePlatform

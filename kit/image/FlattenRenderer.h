#pragma once

#include "kit/image/EditorDocument.h"
#include "kit/image/FrameStyle.h"

#include <QImage>
#include <QRectF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace KestruneKit {

// Turns a capture and its document into the finished image: every annotation drawn in,
// redactions burnt in last, cropped, and put on its backdrop frame. Pure and synchronous on the
// caller's thread; the inputs are never changed and every failure gives none.
namespace FlattenRenderer {

// The capture with the document applied.
std::optional<QImage> flatten(const QImage& capture, const EditorDocument& document);

// The painted ground of a frame at a canvas size (rounded to whole pixels). A fixed-ratio canvas
// above the pixel cap is only painted when it is the frame's own canvas for the source capture.
std::optional<QImage> groundImage(const FrameStyle& style, double width, double height, const QImage* source);

// The image centred on its frame, with rounded corners and a soft shadow below it.
std::optional<QImage> applyFrame(const QImage& image, const FrameStyle& style);

// The part of the image in the rectangle (image pixels, top-left origin), grown to whole pixels;
// parts outside the image stay transparent. None when the rectangle holds no whole pixel.
std::optional<QImage> crop(const QImage& image, const QRectF& rect);

// The image with the document's redactions burnt in.
std::optional<QImage> applyingRedactions(const EditorDocument& document, const QImage& image);

// Paints the ground over the canvas's top-left width x height pixels. Dark gradients on 8-bit
// canvases are drawn at 16 bits, bandRows rows at a time, and brought down to 8 bits with an
// ordered dither (or plain rounding when dither is off), so their slow ramps do not band.
void paintGround(const FrameGround& ground, QImage& canvas, qint64 width, qint64 height, bool dither,
                 qint64 bandRows);

// "1920 by 1080".
QString sizeText(double width, double height);

// The 8 x 8 ordered-dither thresholds on the 16-bit scale, row by row.
const std::array<std::uint16_t, 64>& ditherThresholds();

} // namespace FlattenRenderer
} // namespace KestruneKit

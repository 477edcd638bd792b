#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <expected>
#include <functional>

namespace KestrunePlatform {

// JPEG decoding through libjpeg, where Qt's reader cannot tell a whole file from one whose coded
// data runs out: libjpeg then pads the rest of the image grey and only warns, and Qt drops the
// warning. Here that warning is damage, as a truncated file is, and decoding stops at it.
namespace JpegCodec {

enum class Failure {
    damaged,    // the coded data ran out before the image did, or it holds more scans than any encoder writes
    unreadable, // not a JPEG libjpeg decodes
};

// How the decoded image is turned upright (the orientation the caller read from the header), in
// this order: mirrored left to right, flipped top to bottom, then turned a quarter clockwise.
struct Upright {
    bool mirror = false;
    bool flip = false;
    bool quarterTurn = false;
};

// Decodes the image as 8-bit grey or RGB32, with its embedded colour profile and stated
// resolution, turned upright as it is decoded: the rows go a band at a time into their upright
// places, so a turned picture is held once, as an upright one is. With a `box`,
// libjpeg decodes at the smallest of its scales (1/2, 1/4, 1/8) that still covers the box, and the
// caller scales the rest. Where `allocate` is given, the pixels are decoded into the image it
// answers for the upright size and format (memory the caller hands on without a copy); an image
// of another size or format is not used.
using Allocator = std::function<QImage(QSize, QImage::Format)>;
std::expected<QImage, Failure> decode(const QByteArray& bytes, QSize box = QSize(), const Allocator& allocate = {},
                                      Upright upright = {});

} // namespace JpegCodec
} // namespace KestrunePlatform

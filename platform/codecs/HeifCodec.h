#pragma once

#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <functional>
#include <optional>

namespace KestrunePlatform {

// HEIC (HEVC in HEIF) through libheif, which Qt's image plugins do not cover.
namespace HeifCodec {

// Receives the encoded bytes block by block; returns false to abort the write.
using ByteSink = std::function<bool(const char* data, std::size_t size)>;

// True when libheif on this machine has an HEVC encoder.
bool canEncode();

// Encodes the image at the given lossy quality (0-100), handing the file's bytes to the sink.
// False when the encoder is missing, refuses the image or the sink aborts.
bool encode(const QImage& image, int quality, const ByteSink& sink);

// What the header says of the primary image, before anything is decoded.
struct ImageInfo {
    int width = 0;
    int height = 0;
    int bitDepth = 8; // per channel; 8 when the file does not say
    // The largest image decoding makes along the way: a grid's or overlay's canvas, or one of the
    // tiles it is made of, as their own data say; width × height when none is larger.
    int decodeWidth = 0;
    int decodeHeight = 0;
    // False when the items the image is made of are missing or not images, or a grid's tiles, too
    // few, too small or of no stated size, leave part of its canvas empty: a damaged file, which
    // decode() refuses.
    bool holdsTogether = true;
    // What decoding takes at the most: the larger of the two sizes × 4 × whole bytes per channel.
    qint64 decodedBytes() const;
    // What libheif holds at the peak of decoding to RGBA: the image it hands over and, beside it,
    // the full-size planes it converts from, 7 bytes a pixel in all (measured at 16, 64 and 400
    // megapixels), so a picture at the limit would take 1.75 times the limit.
    qint64 workingBytes() const;
};

// The largest image decode() takes by default, in decoded bytes.
inline constexpr qint64 defaultMaxDecodedBytes = 1'600'000'000;

// The primary image's header; none when the bytes are not a readable HEIF.
std::optional<ImageInfo> primaryImageInfo(const QByteArray& bytes);

// Decodes the primary image of a HEIF file as RGBA; none when the bytes are not a readable HEIF
// or decoding would take more than `maxDecodedBytes` (its working bytes, checked, grid and tiles
// included, before anything is allocated), and when it does not hold together.
std::optional<QImage> decode(const QByteArray& bytes, qint64 maxDecodedBytes = defaultMaxDecodedBytes);

} // namespace HeifCodec
} // namespace KestrunePlatform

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

// Decodes the primary image of a HEIF file as RGBA; none when the bytes are not a readable HEIF.
std::optional<QImage> decode(const QByteArray& bytes);

} // namespace HeifCodec
} // namespace KestrunePlatform

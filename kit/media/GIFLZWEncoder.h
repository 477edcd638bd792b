#pragma once

#include <QByteArray>

#include <span>

namespace KestruneKit {

// The variable-length-code LZW of GIF89a image data: codes packed least significant bit first
// into sub-blocks of at most 255 bytes, the table reset with a clear code before it would need a
// 13-bit code.
namespace GIFLZWEncoder {

// Appends the complete image data of `indices` to `out`: the minimum code size byte (2 ... 8),
// the sub-blocks and the zero terminator.
void encode(std::span<const uchar> indices, int minimumCodeSize, QByteArray& out);

} // namespace GIFLZWEncoder
} // namespace KestruneKit

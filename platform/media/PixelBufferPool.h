#pragma once

#include "platform/media/PixelBuffer.h"

#include <QByteArray>

#include <functional>
#include <vector>

namespace KestrunePlatform {

// A few picture buffers of one size, lent out again and again, for a stream that makes a picture
// every frame: a fresh whole-screen buffer each frame costs its zero fill and, above the heap's
// mapping threshold, a fresh mapping whose every page faults on first touch.
//
// A buffer is free again once no picture shares its pixels any longer (whoever holds a picture
// lets it go, on any thread), so at most `capacity` pictures of the pool are in flight at once.
// One thread takes pictures; any thread may hold and release them.
class PixelBufferPool {
public:
    PixelBufferPool(int width, int height, int capacity);

    // A picture in a free buffer, which `fill` writes before anyone else shares it; its pixels are
    // those the buffer last held (unspecified when new), so `fill` writes every pixel it means to
    // show. A null picture when every buffer is still held, or the size cannot be held.
    PixelBuffer take(const std::function<void(PixelBuffer&)>& fill);

    int capacity() const { return int(m_buffers.size()); }
    // Buffers made so far (made when first needed).
    int made() const;

private:
    int m_width = 0;
    int m_height = 0;
    std::vector<QByteArray> m_buffers; // the pool's own reference to each buffer, empty until made
};

} // namespace KestrunePlatform

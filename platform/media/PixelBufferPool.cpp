#include "platform/media/PixelBufferPool.h"

#include <algorithm>
#include <atomic>

namespace KestrunePlatform {

PixelBufferPool::PixelBufferPool(int width, int height, int capacity)
    : m_width(width)
    , m_height(height)
    , m_buffers(std::size_t(std::max(capacity, 0)))
{
}

int PixelBufferPool::made() const
{
    return int(std::count_if(m_buffers.begin(), m_buffers.end(), [](const QByteArray& b) { return !b.isNull(); }));
}

PixelBuffer PixelBufferPool::take(const std::function<void(PixelBuffer&)>& fill)
{
    // A buffer already made and let go comes first, so that the pool grows only while every
    // buffer it has is held.
    auto free = std::find_if(m_buffers.begin(), m_buffers.end(),
                             [](const QByteArray& b) { return !b.isNull() && b.isDetached(); });
    if (free == m_buffers.end()) {
        free = std::find_if(m_buffers.begin(), m_buffers.end(), [](const QByteArray& b) { return b.isNull(); });
    }
    if (free == m_buffers.end()) {
        return {};
    }
    PixelBuffer picture;
    if (free->isNull()) {
        picture = PixelBuffer::make(m_width, m_height, Qt::Uninitialized);
        if (picture.isNull()) {
            return {};
        }
    } else {
        // The last holder's reads of these pixels come before this thread writes them.
        std::atomic_thread_fence(std::memory_order_acquire);
        picture.width = m_width;
        picture.height = m_height;
        picture.bytesPerRow = qsizetype(m_width) * 4;
        picture.data = std::move(*free);
    }
    // The picture holds the only reference while it is written, so writing does not copy it.
    fill(picture);
    *free = picture.data;
    return picture;
}

} // namespace KestrunePlatform

/*
 * Checks a pool that lends pixel buffers of one size, up to a fixed number at a time. take has the
 * caller's function fill a free buffer and hands it out as a picture; the buffer is free again
 * once no picture shares its pixels. Comparing pixel addresses shows which buffer was lent, and a
 * null picture means that none was free or that the size cannot be held.
 */
#include "platform/media/PixelBufferPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace KestrunePlatform {
namespace {

// Fills every pixel with one byte value, and notes where the pixels were while written.
struct Filler {
    char value = 0;
    const char* writtenAt = nullptr;
    void operator()(PixelBuffer& picture)
    {
        std::memset(picture.row(0), value, std::size_t(picture.bytesPerRow) * std::size_t(picture.height));
        // constData gives the address without detaching; data() could copy a shared array and note
        // the wrong place.
        writtenAt = picture.data.constData();
    }
};

bool allBytes(const PixelBuffer& picture, char value)
{
    for (qsizetype i = 0; i < picture.data.size(); ++i) {
        if (picture.data[i] != value) {
            return false;
        }
    }
    // The loop alone would pass a buffer shorter than its rows, so the size is checked too.
    return picture.data.size() == picture.bytesPerRow * picture.height;
}

TEST(PixelBufferPoolTest, LendsAtMostItsCapacityAndReusesTheBufferLetGo)
{
    PixelBufferPool pool(5, 3, 3);
    std::vector<std::optional<PixelBuffer>> held;
    for (char value = 1; value <= 3; ++value) {
        Filler fill{value};
        // std::ref makes the pool call this very object; a copy would keep writtenAt to itself.
        PixelBuffer picture = pool.take(std::ref(fill));
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.width, 5);
        EXPECT_EQ(picture.height, 3);
        EXPECT_EQ(picture.bytesPerRow, 20);
        // Written where it is handed out: the fill had the only reference.
        EXPECT_EQ(picture.data.constData(), fill.writtenAt);
        EXPECT_TRUE(allBytes(picture, value));
        held.emplace_back(std::move(picture));
    }
    EXPECT_EQ(pool.made(), 3);
    bool filled = false;
    // All three buffers are out, so there is nothing to fill and the function must not be called.
    EXPECT_TRUE(pool.take([&](PixelBuffer&) { filled = true; }).isNull());
    EXPECT_FALSE(filled);

    const char* second = held[1]->data.constData();
    // Only the middle buffer comes free, so the next take must return its address and make no
    // fourth.
    held[1].reset();
    Filler fill{9};
    const PixelBuffer again = pool.take(std::ref(fill));
    ASSERT_FALSE(again.isNull());
    EXPECT_EQ(again.data.constData(), second);
    EXPECT_TRUE(allBytes(again, 9));
    EXPECT_EQ(pool.made(), 3);
    // The pictures still held keep their pixels.
    EXPECT_TRUE(allBytes(*held[0], 1));
    EXPECT_TRUE(allBytes(*held[2], 3));
}

TEST(PixelBufferPoolTest, ABufferIsHeldWhileAnyCopyOfThePictureIsHeld)
{
    PixelBufferPool pool(4, 4, 1);
    std::optional<PixelBuffer> copy;
    {
        const PixelBuffer picture = pool.take(Filler{7});
        ASSERT_FALSE(picture.isNull());
        copy = picture; // a queue in front of an encoder, say
    }
    // The first picture is gone, yet its copy shares the pixels and still holds the only buffer.
    EXPECT_TRUE(pool.take(Filler{8}).isNull());
    EXPECT_TRUE(allBytes(*copy, 7));
    copy.reset();
    EXPECT_TRUE(allBytes(pool.take(Filler{8}), 8));
}

TEST(PixelBufferPoolTest, AReceiverThatWritesToItsPictureKeepsItsPixelsWhenTheBufferIsLentAgain)
{
    PixelBufferPool pool(4, 2, 1);
    PixelBuffer kept = pool.take(Filler{1});
    ASSERT_FALSE(kept.isNull());
    std::memset(kept.row(1), 5, std::size_t(kept.bytesPerRow)); // writing detaches it from the pool
    // With a capacity of one, this succeeds only because the write above gave kept pixels of its
    // own.
    const PixelBuffer next = pool.take(Filler{2});
    ASSERT_FALSE(next.isNull());
    EXPECT_TRUE(allBytes(next, 2));
    EXPECT_EQ(kept.row(0)[0], 1);
    EXPECT_EQ(kept.row(1)[3], 5);
}

TEST(PixelBufferPoolTest, APictureLetGoOnAnotherThreadFreesItsBuffer)
{
    PixelBufferPool pool(8, 8, 1);
    PixelBuffer picture = pool.take(Filler{3});
    ASSERT_FALSE(picture.isNull());
    const char* pixels = picture.data.constData();
    // The last reference goes on the other thread, and the join puts that before the next take.
    std::thread receiver([held = std::move(picture)]() mutable { held = PixelBuffer(); });
    receiver.join();
    const PixelBuffer again = pool.take(Filler{4});
    EXPECT_EQ(again.data.constData(), pixels);
    EXPECT_TRUE(allBytes(again, 4));
}

TEST(PixelBufferPoolTest, ASizeThatCannotBeHeldGivesNoPicture)
{
    // The capacity is 2, so only the size can be the cause. At 4 bytes a pixel, a row of 2^30
    // pixels is 2^32 bytes, which would wrap to 0 in 32 bits.
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{0, 10}, {10, -1}, {1 << 30, 1 << 30}}) {
        PixelBufferPool pool(width, height, 2);
        bool filled = false;
        EXPECT_TRUE(pool.take([&](PixelBuffer&) { filled = true; }).isNull()) << width << "x" << height;
        EXPECT_FALSE(filled);
        EXPECT_EQ(pool.made(), 0);
    }
}

} // namespace
} // namespace KestrunePlatform

/*
 * Checks a bitmap of tightly packed, premultiplied RGBA bytes: conversion from and to QImage,
 * cutting and joining of rows and columns, and sharing of pixel memory. Most cases start from a
 * numbered bitmap, whose red and green bytes name the original column and row, so after a cut the
 * bytes tell where each pixel came from. Ranges are half-open. Death tests cover broken
 * preconditions, which end the process with a message, and the sharing tests compare addresses to
 * tell a view from a copy.
 */
#include "kit/image/Bitmap.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QPainter>

namespace KestruneKit {
namespace {

// A bitmap whose every byte tells its position: R = x, G = y, B = 7, A = 255.
Bitmap numbered(qint64 w, qint64 h)
{
    // Keep both sides at 256 or less: a larger x would spill into the green byte and a larger y
    // into the blue one. With alpha at 255, premultiplying changes nothing, so the values survive
    // a trip through QImage.
    return Bitmap(w, h, [](qint64 x, qint64 y) {
        return 0xFF000000u | (7u << 16) | (static_cast<std::uint32_t>(y) << 8) | static_cast<std::uint32_t>(x);
    });
}

std::vector<int> bytes(const Bitmap& b)
{
    std::vector<int> out;
    for (const char c : b.pixels()) {
        // Plain char may be signed, in which case 255 would come out as -1 without the cast.
        out.push_back(static_cast<unsigned char>(c));
    }
    return out;
}

int columnAt(const Bitmap& b, qint64 x, qint64 y)
{
    // Four bytes a pixel, and the first is red, which numbered sets to the original column.
    return b.row(y)[static_cast<std::size_t>(x * 4)];
}

int rowAt(const Bitmap& b, qint64 y)
{
    // Reads green of the first pixel, the original row, so the bitmap needs at least one column.
    return b.row(y)[1];
}

} // namespace

TEST(BitmapTest, OpaqueRedImageGivesRgbaBytes)
{
    QImage red(1, 1, QImage::Format_ARGB32); // BGRA in memory: the conversion must reorder
    red.fill(QColor(255, 0, 0));
    const auto bitmap = Bitmap::fromImage(red);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bytes(*bitmap), (std::vector<int>{255, 0, 0, 255}));
}

TEST(BitmapTest, TransparentRegionsAreZeroWhateverTheirColour)
{
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(QColor(255, 255, 255, 0)); // white but fully transparent
    image.setPixelColor(1, 1, QColor(0, 0, 255, 255));
    const auto bitmap = Bitmap::fromImage(image);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), 3);
    EXPECT_EQ(bitmap->height(), 2);
    const auto& px = bitmap->pixels();
    for (int i = 0; i < px.size(); ++i) {
        // Index 4 is the opaque pixel: y × width + x = 1 × 3 + 1. It is skipped here and checked
        // on its own below.
        const int pixel = i / 4;
        if (pixel == 4) {
            continue;
        }
        EXPECT_EQ(static_cast<unsigned char>(px[i]), 0) << "byte " << i;
    }
    // Pixel x = 1 starts at byte 4 of its row.
    EXPECT_EQ(std::vector<int>(bitmap->row(1).begin() + 4, bitmap->row(1).begin() + 8),
              (std::vector<int>{0, 0, 255, 255}));
}

TEST(BitmapTest, HalfTransparentColourIsPremultiplied)
{
    QImage image(1, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(200, 100, 0, 128));
    const auto bitmap = Bitmap::fromImage(image);
    ASSERT_TRUE(bitmap);
    const auto row = bitmap->row(0);
    // 200 × 128 / 255 is about 100.4 and 100 × 128 / 255 about 50.2; the tolerance of 1 leaves the
    // rounding open.
    EXPECT_NEAR(row[0], 100, 1);
    EXPECT_NEAR(row[1], 50, 1);
    EXPECT_EQ(row[2], 0);
    EXPECT_EQ(row[3], 128);
}

TEST(BitmapTest, PaddedRowsAndHighDensityImagesConvertByPixels)
{
    // A 3-pixel-wide RGB888 image has padded rows; the device pixel ratio must not shrink it.
    QImage image(3, 3, QImage::Format_RGB888);
    // Each row holds 9 bytes of colour but takes 12, since QImage aligns rows to four bytes.
    // Copying the memory in one run would shift later rows, which is why the pixel checked is in
    // the last one.
    image.fill(Qt::black);
    image.setPixelColor(2, 2, QColor(0, 255, 0));
    image.setDevicePixelRatio(2.0);
    const auto bitmap = Bitmap::fromImage(image);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->pixels().size(), 3 * 3 * 4);
    // Pixel 2 starts at byte 8 and is the last of the 12 bytes in the row.
    EXPECT_EQ(std::vector<int>(bitmap->row(2).begin() + 8, bitmap->row(2).end()), (std::vector<int>{0, 255, 0, 255}));
}

TEST(BitmapTest, RoundTripThroughImage)
{
    const Bitmap original = numbered(5, 4);
    const auto image = original.makeImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(image->pixelColor(3, 2), QColor(3, 2, 7));
    const auto back = Bitmap::fromImage(*image);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, original);
}

TEST(BitmapTest, NullImageGivesNoBitmap)
{
    // A null image yields no value at all, not a bitmap of size 0 × 0.
    EXPECT_FALSE(Bitmap::fromImage(QImage()));
}

TEST(BitmapTest, PixelFunctionIsLeastSignificantByteFirst)
{
    // The lowest byte, 0xFF, becomes red and the highest becomes alpha, so this number is opaque
    // red.
    const Bitmap red(2, 1, [](qint64, qint64) { return 0xFF0000FFu; });
    EXPECT_EQ(bytes(red), (std::vector<int>{255, 0, 0, 255, 255, 0, 0, 255}));
    // A side of zero is legal and simply gives no bytes.
    const Bitmap empty(0, 3, [](qint64, qint64) { return 0u; });
    EXPECT_EQ(empty.pixels().size(), 0);
}

TEST(BitmapTest, InvariantHoldsForExactByteCount)
{
    const Bitmap b(2, 2, QByteArray(16, '\x01'));
    EXPECT_EQ(b.width(), 2);
    EXPECT_EQ(b.height(), 2);
}

TEST(BitmapDeathTest, WrongByteCountOrNegativeSizeStops)
{
    // The size needs 2 × 2 × 4 = 16 bytes, so 15 is one short.
    EXPECT_DEATH(Bitmap(2, 2, QByteArray(15, '\0')), "width x height x 4");
    EXPECT_DEATH(Bitmap(-1, 2, QByteArray()), "must not be negative");
    // The byte count would be eight times the largest qint64. It has to be caught as an overflow,
    // since a wrapped product says nothing about the real size.
    EXPECT_DEATH(Bitmap(std::numeric_limits<qint64>::max(), 2, QByteArray()), "overflow");
}

TEST(BitmapTest, RowsAndTrimming)
{
    const Bitmap b = numbered(3, 5);
    EXPECT_EQ(b.rows(0, 5), b);
    // An empty range keeps the width, so the result can still be appended to bitmaps that are
    // three wide.
    const Bitmap none = b.rows(2, 2);
    EXPECT_EQ(none.height(), 0);
    EXPECT_EQ(none.width(), 3);
    EXPECT_TRUE(none.pixels().isEmpty());
    const Bitmap middle = b.rows(1, 3);
    EXPECT_EQ(middle.height(), 2);
    EXPECT_EQ(rowAt(middle, 0), 1);
    EXPECT_EQ(rowAt(middle, 1), 2);
    // One row off the top and two off the bottom leave rows 1 and 2 of five, the same as rows(1,
    // 3).
    const Bitmap trimmed = b.trimmingRows(1, 2);
    EXPECT_EQ(trimmed, middle.rows(0, 2));
    // Trimming may use up the whole height exactly; only a sum above it stops.
    EXPECT_EQ(b.trimmingRows(0, 5).height(), 0);
}

TEST(BitmapDeathTest, OutOfRangeRowsStop)
{
    const Bitmap b = numbered(3, 5);
    // Rows run from 0 to 4, so 5 is the first index outside.
    EXPECT_DEATH(b.row(5), "row outside");
    EXPECT_DEATH(b.row(-1), "row outside");
    EXPECT_DEATH(b.rows(3, 6), "row range");
    EXPECT_DEATH(b.rows(3, 2), "row range");
    // 3 + 3 is more than the five rows there are, so the two cuts would meet.
    EXPECT_DEATH(b.trimmingRows(3, 3), "overlap");
}

TEST(BitmapTest, RemovingColumns)
{
    const Bitmap b = numbered(5, 2);
    const Bitmap all = b.removingColumns(0, 5);
    EXPECT_EQ(all.width(), 0);
    EXPECT_EQ(all.height(), 2);
    EXPECT_TRUE(all.pixels().isEmpty());
    // An empty range removes nothing, and it may also start at the width itself.
    EXPECT_EQ(b.removingColumns(0, 0), b);
    EXPECT_EQ(b.removingColumns(5, 5), b);
    // Columns 1 and 2 go, so 0, 3 and 4 move together in that order.
    const Bitmap middle = b.removingColumns(1, 3);
    ASSERT_EQ(middle.width(), 3);
    EXPECT_EQ(columnAt(middle, 0, 1), 0);
    EXPECT_EQ(columnAt(middle, 1, 1), 3);
    EXPECT_EQ(columnAt(middle, 2, 1), 4);
    EXPECT_EQ(middle.row(1)[1], 1); // the row's own bytes stay with it
    const Bitmap left = b.removingColumns(0, 2);
    EXPECT_EQ(columnAt(left, 0, 0), 2);
    const Bitmap right = b.removingColumns(3, 5);
    EXPECT_EQ(right.width(), 3);
    EXPECT_EQ(columnAt(right, 2, 0), 2);
}

TEST(BitmapDeathTest, ColumnRangeOutsideStops)
{
    const Bitmap b = numbered(5, 2);
    EXPECT_DEATH(b.removingColumns(4, 6), "column range");
    EXPECT_DEATH(b.removingColumns(-1, 2), "column range");
}

TEST(BitmapTest, RemovingRows)
{
    const Bitmap b = numbered(2, 4);
    EXPECT_EQ(b.removingRows({}), b);
    const Bitmap gone = b.removingRows({0, 1, 2, 3});
    EXPECT_EQ(gone.height(), 0);
    EXPECT_EQ(gone.width(), 2);
    EXPECT_TRUE(gone.pixels().isEmpty());
    // Unlike a column range, row indices outside the bitmap are ignored rather than stopping the
    // program.
    EXPECT_EQ(b.removingRows({4, 9, -3}), b);
    // Rows 0 and 2 go and 17 is ignored, which leaves the original rows 1 and 3.
    const Bitmap kept = b.removingRows({0, 2, 17});
    ASSERT_EQ(kept.height(), 2);
    EXPECT_EQ(rowAt(kept, 0), 1);
    EXPECT_EQ(rowAt(kept, 1), 3);
}

TEST(BitmapTest, AppendingStacksBelow)
{
    const Bitmap a = numbered(3, 2);
    const Bitmap b(3, 1, [](qint64, qint64) { return 0xFF0000FFu; });
    const Bitmap stacked = a.appending(b);
    ASSERT_EQ(stacked.height(), 3);
    EXPECT_EQ(stacked.rows(0, 2), a);
    EXPECT_EQ(stacked.rows(2, 3), b);
}

TEST(BitmapDeathTest, AppendingDifferentWidthsStops)
{
    EXPECT_DEATH(numbered(3, 1).appending(numbered(2, 1)), "same width");
}

TEST(BitmapTest, CopiesShareUntilWritten)
{
    const Bitmap a = numbered(2, 2);
    Bitmap b = a;
    // Equal addresses show that copying the bitmap did not copy its pixels.
    EXPECT_EQ(a.pixels().constData(), b.pixels().constData());
    // Asking for writable data must separate b from a first, or the 99 would show up in both.
    b.mutableData()[0] = 99;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.row(0)[0], 0);
}

TEST(BitmapDeathTest, ReplacingPixelsMustKeepTheCount)
{
    Bitmap b = numbered(2, 2);
    b.setPixels(QByteArray(16, '\0'));
    EXPECT_EQ(b.row(0)[0], 0);
    // 12 bytes would be three pixels, which no longer fits the fixed size of 2 × 2.
    EXPECT_DEATH(b.setPixels(QByteArray(12, '\0')), "keep the byte count");
}

TEST(BitmapTest, SharedRowsReadTheFrameInPlaceAndCopyOnlyWhenWritten)
{
    Bitmap frame = numbered(6, 8);
    const Bitmap copied = frame.rows(2, 7);
    Bitmap view = frame.sharedRows(2, 7);
    EXPECT_EQ(view, copied);
    EXPECT_EQ(view.row(0).data(), frame.row(2).data()); // no rows of its own
    // Offsets add up in a view of a view: row 1 of a view that starts at frame row 2 is frame row
    // 3.
    const Bitmap inner = view.sharedRows(1, 3);
    EXPECT_EQ(inner, frame.rows(3, 5));
    EXPECT_EQ(inner.row(0).data(), frame.row(3).data());
    EXPECT_EQ(frame.sharedRows(0, 8).row(0).data(), frame.row(0).data());
    EXPECT_EQ(frame.sharedRows(4, 4).height(), 0);

    // Writing the view copies it first: the frame keeps its pixels.
    view.mutableData()[0] = 99;
    EXPECT_NE(view.row(0).data(), frame.row(2).data());
    EXPECT_EQ(frame, numbered(6, 8));
    EXPECT_EQ(view.row(0)[0], 99);
    // Writing the frame leaves the views as they were cut.
    frame.mutableData()[3 * 6 * 4] = 77;
    // Byte 3 × 6 × 4 = 72 opens frame row 3, the row inner starts on, so a write that reached the
    // view would show here.
    EXPECT_EQ(inner, numbered(6, 8).rows(3, 5));
}

TEST(BitmapTest, ViewsOutliveTheirFrameAndItsImageOutlivesBoth)
{
    std::optional<Bitmap> view;
    std::optional<Bitmap> whole;
    std::optional<QImage> image;
    {
        // The frame is destroyed at the end of this block, so what was cut from it must keep the
        // bytes alive by itself.
        const Bitmap frame = numbered(5, 6);
        view = frame.sharedRows(1, 4);
        // All the rows of a view, as a copy or trimmed by nothing, still keep the frame's bytes.
        whole = view->rows(0, view->height()).trimmingRows(0, 0);
        image = view->sharedRows(1, 2).makeImage();
    }
    EXPECT_EQ(*view, numbered(5, 6).rows(1, 4));
    EXPECT_EQ(*whole, numbered(5, 6).rows(1, 4));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(5, 1));
    // The image is row 1 of a view that starts at frame row 1, hence frame row 2.
    EXPECT_EQ(image->pixelColor(3, 0), numbered(5, 6).makeImage()->pixelColor(3, 2));
    // Dropping the view must not pull the pixels from under the image.
    view.reset();
    EXPECT_EQ(image->pixelColor(4, 0), numbered(5, 6).makeImage()->pixelColor(4, 2));
}

TEST(BitmapTest, AnImageSharesThePixelsUntilEitherSideWrites)
{
    Bitmap bitmap = numbered(4, 3);
    auto image = bitmap.makeImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->constBits(), reinterpret_cast<const uchar*>(bitmap.pixels().constData()));
    // First direction: writing the image detaches it and leaves the bitmap alone.
    image->setPixelColor(0, 0, QColor(1, 2, 3));
    EXPECT_EQ(bitmap, numbered(4, 3));
    // Other direction: a fresh image shares the bitmap's pixels again, and then the bitmap is
    // written.
    auto second = bitmap.makeImage();
    bitmap.mutableData()[0] = 200;
    EXPECT_EQ(second->pixelColor(0, 0), numbered(4, 3).makeImage()->pixelColor(0, 0));
    // An empty bitmap still gives an image value, whereas a null image gives no bitmap.
    EXPECT_TRUE(Bitmap(0, 0, QByteArray()).makeImage().has_value());
}

} // namespace KestruneKit

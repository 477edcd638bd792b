/*
 * Tests the GIF writer at three depths: exact bytes for tiny files, refusal of input the format
 * can't hold, and pixel checks of large random images by independent decoders. A writer is created
 * with its canvas and palette, takes frames through append and ends with either finish, which
 * keeps the file, or abandon, which removes it. The tests also hold it to leaving files it didn't
 * create alone and to writing nothing for a refused frame.
 */
#include "kit/media/GIFFileWriter.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace KestruneKit {
namespace {

using Failure = GIFFileWriter::Failure;

// A palette of `count` distinct colours.
GIFPalette paletteOf(int count)
{
    GIFHistogram histogram;
    for (int i = 0; i < count; ++i) {
        // The low byte grows by 5 per colour. As 5 is odd, it repeats only after 256 steps, so up
        // to 256 colours are distinct even after the mask cuts the top off: 0x000007, 0x01030C and
        // so on.
        histogram.insert(static_cast<quint32>(i * 0x010305 + 7) & 0xFFFFFF, 1);
    }
    GIFPalette palette(histogram, count);
    // With as many slots as distinct colours, none may be merged. Tests that index colours or use
    // the first free slot depend on this count.
    EXPECT_EQ(palette.count(), count);
    return palette;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that can't be opened reads as empty, so the comparison in the test fails rather than
    // the helper.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

GIFFrame image(QRect rect, QByteArray indices, int delay = 10, std::optional<uchar> transparent = std::nullopt)
{
    return {rect, std::move(indices), delay, transparent};
}

class GIFFileWriterTest : public testing::Test {
protected:
    QString path(const QString& name = QStringLiteral("out.gif")) const { return m_folder.filePath(name); }
    QTemporaryDir m_folder;
};

TEST_F(GIFFileWriterTest, WritesTheSmallestCompleteFile)
{
    auto writer = GIFFileWriter::create(path(), 1, 1, paletteOf(1));
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->append(image(QRect(0, 0, 1, 1), QByteArray(1, '\0'))).has_value());
    const auto size = (*writer)->finish();
    ASSERT_TRUE(size.has_value());
    // The header, two-entry table and loop block take 13 + 6 + 19 = 38 bytes; the image with its
    // control block and the trailer add 24.
    EXPECT_EQ(*size, 62);
    const QByteArray bytes = readAll(path());
    EXPECT_EQ(bytes.toHex(),
              QByteArray("474946383961" "0100" "0100" "f0" "00" "00" "000007" "000000"
                         "21ff0b4e45545343415045322e300301000000"
                         "21f904040a000000" "2c000000000100010000" "0202440100" "3b"));
    // Once finished, the file is final: a second finish is refused, and abandonIfOpen finds
    // nothing open and leaves the file in place.
    EXPECT_EQ((*writer)->finish().error().kind, Failure::Kind::alreadyDone);
    (*writer)->abandonIfOpen();
    EXPECT_TRUE(QFile::exists(path()));
}

TEST_F(GIFFileWriterTest, SizesTheColourTableForTransparency)
{
    struct Case {
        int colors;
        int tableSize;
        uchar packed;
        int codeSize;
    };
    // The table is the smallest power of two, from 2 up, that leaves a slot free for transparency.
    // 3 colours fit in 4, but 4 colours need 8. At 256 the format's limit is reached and no slot
    // is left. The code size is the table's bit count but at least 2, so a table of 2 still uses
    // 2.
    const Case cases[] = {{1, 2, 0xF0, 2}, {3, 4, 0xF1, 2}, {4, 8, 0xF2, 3}, {255, 256, 0xF7, 8}, {256, 256, 0xF7, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colors);
        const QString file = path(QStringLiteral("t%1.gif").arg(c.colors));
        auto writer = GIFFileWriter::create(file, 4, 4, paletteOf(c.colors));
        ASSERT_TRUE(writer.has_value());
        EXPECT_EQ((*writer)->tableSize(), c.tableSize);
        EXPECT_EQ((*writer)->minimumCodeSize(), c.codeSize);
        const QByteArray bytes = readAll(file);
        // Byte 10 holds the table size in its low three bits, as the power of two less one: 8
        // entries are stored as 2.
        EXPECT_EQ(static_cast<uchar>(bytes[10]), c.packed);
        // The header, table and loop block are on disk as soon as create returns, before any
        // frame.
        EXPECT_EQ(bytes.size(), 13 + 3 * c.tableSize + 19);
        // Unused slots are filled with zeros. For 256 colours both sides are empty.
        EXPECT_EQ(bytes.mid(13 + 3 * c.colors, 3 * (c.tableSize - c.colors)), QByteArray(3 * (c.tableSize - c.colors), '\0'));
        const auto transparent = (*writer)->append(image(QRect(0, 0, 1, 1), QByteArray(1, '\xFF'), 10, 255));
        // Slot 255 is free only beside 255 colours. With 256 it holds a colour, and in the smaller
        // tables it doesn't exist.
        EXPECT_EQ(transparent.has_value(), c.colors == 255);
        (*writer)->abandon();
        EXPECT_FALSE(QFile::exists(file));
    }
}

TEST_F(GIFFileWriterTest, RefusesWhatTheFormatCannotHold)
{
    EXPECT_EQ(GIFFileWriter::create(path(), 0, 10, paletteOf(2)).error(),
              (Failure{Failure::Kind::invalidGeometry, QStringLiteral("0x10 is not a size a GIF can be")}));
    EXPECT_EQ(GIFFileWriter::create(path(), 70000, 10, paletteOf(2)).error().kind, Failure::Kind::invalidGeometry);
    // 65535 is the largest side that a 16-bit field can hold, so it must be accepted.
    auto wide = GIFFileWriter::create(path(QStringLiteral("wide.gif")), 65535, 1, paletteOf(2));
    ASSERT_TRUE(wide.has_value());
    (*wide)->abandon();

    auto writer = GIFFileWriter::create(path(), 100, 50, paletteOf(3));
    ASSERT_TRUE(writer.has_value());
    struct Case {
        GIFFrame frame;
        QString text;
    };
    // Three colours give a table of 4, so slot 3 is the only one that can be transparent: 2 is a
    // colour and 4 is past the table. The delays sit just outside the range on either side, and
    // the rectangle at 100 starts one column past the canvas.
    const Case cases[] = {
        {image(QRect(0, 0, 1, 1), QByteArray(1, '\0'), 1), QStringLiteral("a delay of 1 centiseconds; a GIF plays 2 to 65535")},
        {image(QRect(0, 0, 1, 1), QByteArray(1, '\0'), 65536), QStringLiteral("a delay of 65536 centiseconds; a GIF plays 2 to 65535")},
        {image(QRect(100, 0, 1, 1), QByteArray(1, '\0')), QStringLiteral("the rectangle 100,0 1x1 is not inside the 100x50 canvas")},
        {image(QRect(0, 0, 2, 2), QByteArray(3, '\0')), QStringLiteral("3 indices for a 2x2 rectangle")},
        {image(QRect(0, 0, 1, 1), QByteArray(1, '\0'), 10, 2), QStringLiteral("transparent index 2 is not a free slot of the table")},
        {image(QRect(0, 0, 1, 1), QByteArray(1, '\0'), 10, 4), QStringLiteral("transparent index 4 is not a free slot of the table")},
        {image(QRect(0, 0, 2, 1), QByteArray::fromHex("0104"), 10, 3), QStringLiteral("index 4 is past the 3 colours")},
    };
    // Taken after create, so it includes the header. The same size after the loop shows that
    // refused frames added nothing.
    const qint64 before = readAll(path()).size();
    for (const Case& c : cases) {
        EXPECT_EQ((*writer)->append(c.frame).error(), (Failure{Failure::Kind::invalidFrame, c.text}));
    }
    EXPECT_EQ(readAll(path()).size(), before);
    EXPECT_EQ((*writer)->frameCount(), 0);

    // A file already there is neither replaced nor removed.
    const auto again = GIFFileWriter::create(path(), 10, 10, paletteOf(3));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), (Failure{Failure::Kind::file, path() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(EEXIST))}));
    EXPECT_EQ(readAll(path()).size(), before);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    // umask can only be read by setting it, so it is cleared and put back at once. The value
    // belongs to the whole process.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A usual mask of 022 gives 0644, while 077 gives 0600.
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

TEST_F(GIFFileWriterTest, SplitsLongHolds)
{
    EXPECT_EQ(GIFFileWriter::splitDelay(65535), QList<int>{65535});
    // Taking 65535 first would leave 1, which is below the minimum delay of 2. One is therefore
    // moved from the full part to the rest: 65534 + 2. 131071 does the same with its second part.
    EXPECT_EQ(GIFFileWriter::splitDelay(65536), (QList<int>{65534, 2}));
    EXPECT_EQ(GIFFileWriter::splitDelay(70000), (QList<int>{65535, 4465}));
    EXPECT_EQ(GIFFileWriter::splitDelay(131071), (QList<int>{65535, 65534, 2}));
}

// Random frames, the first one larger than 200,000 indices so that the code table resets many
// times, read back by three decoders that share no code with ours.
TEST_F(GIFFileWriterTest, IndependentDecodersReadEveryPixel)
{
    const int width = 500;
    const int height = 420;
    const GIFPalette palette = paletteOf(200);
    const auto colors = palette.colors();
    auto writer = GIFFileWriter::create(path(), width, height, palette);
    ASSERT_TRUE(writer.has_value());

    quint32 state = 2024;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // The low 8 bits are dropped because they repeat quickly in this kind of generator.
        return state >> 8;
    };
    QByteArray canvas(width * height, '\0');
    for (char& index : canvas) {
        index = static_cast<char>(next() % 200);
    }
    ASSERT_TRUE((*writer)->append(image(QRect(0, 0, width, height), canvas, 7)).has_value());
    // canvas models what a viewer should see, and expected keeps a copy after each frame. Later
    // writes to canvas detach it from the copies, so these stay as they were.
    std::vector<QByteArray> expected{canvas};
    for (int f = 1; f < 5; ++f) {
        // The left edge is at most 199 and the width at most 300, so the right side ends by 499 of
        // 500. Likewise 199 + 220 = 419 of 420. The rectangle is inside the canvas whatever the
        // numbers drawn.
        const QRect rect(static_cast<int>(next() % 200), static_cast<int>(next() % 200), 1 + static_cast<int>(next() % 300),
                         1 + static_cast<int>(next() % 220));
        QByteArray indices(rect.width() * rect.height(), '\0');
        for (int i = 0; i < indices.size(); ++i) {
            // About a third transparent: the canvas below must show through.
            const quint32 value = next() % 300;
            // Values from 200 to 299 become 200, the first slot after the palette's colours and
            // the transparent index passed to append. The model canvas changes only for the
            // others.
            indices[i] = static_cast<char>(value >= 200 ? 200 : value);
            if (value < 200) {
                canvas[(rect.y() + i / rect.width()) * width + rect.x() + i % rect.width()] = static_cast<char>(value);
            }
        }
        ASSERT_TRUE((*writer)->append(image(rect, indices, 5 + f, 200)).has_value());
        expected.push_back(canvas);
    }
    ASSERT_TRUE((*writer)->finish().has_value());

    QImageReader reader(path());
    // A limit of 0 turns Qt's cap on image memory off, so a refusal to allocate can't be mistaken
    // for a bad file.
    reader.setAllocationLimit(0);
    for (std::size_t f = 0; f < expected.size(); ++f) {
        QImage decoded = reader.read();
        ASSERT_FALSE(decoded.isNull()) << reader.errorString().toStdString();
        decoded = decoded.convertToFormat(QImage::Format_RGB32);
        int wrong = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const auto& c = colors[static_cast<uchar>(expected[f][y * width + x])];
                // Mismatches are counted so that a broken frame gives one message and not
                // thousands.
                wrong += decoded.pixel(x, y) != qRgb(c[0], c[1], c[2]);
            }
        }
        EXPECT_EQ(wrong, 0) << "frame " << f;
        // Qt reports milliseconds: 7 centiseconds for the first frame are 70, and frame 1 with 5 +
        // 1 gives 60.
        EXPECT_EQ(reader.nextImageDelay(), f == 0 ? 70 : static_cast<int>(10 * (5 + f)));
    }
    // Qt uses -1 for an animation that repeats forever.
    EXPECT_EQ(reader.loopCount(), -1);

    const QString info = QString::fromUtf8(MediaFixtures::run(QStringLiteral("gifsicle"), {QStringLiteral("--info"), path()}));
    EXPECT_TRUE(info.contains(QStringLiteral("5 images"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("loop forever"))) << info.toStdString();

    // giflib reads the whole file; its gif2rgb draws images without transparency, so it gets a
    // file of the first, opaque image alone.
    EXPECT_TRUE(MediaFixtures::run(QStringLiteral("giftext"), {path()}).contains("Image #5"));
    const QString single = m_folder.filePath(QStringLiteral("single.gif"));
    auto alone = GIFFileWriter::create(single, width, height, palette);
    ASSERT_TRUE(alone.has_value());
    ASSERT_TRUE((*alone)->append(image(QRect(0, 0, width, height), expected[0], 7)).has_value());
    ASSERT_TRUE((*alone)->finish().has_value());
    const QString rgb = m_folder.filePath(QStringLiteral("single.rgb"));
    MediaFixtures::run(QStringLiteral("gif2rgb"), {QStringLiteral("-1"), QStringLiteral("-o"), rgb, single});
    const QByteArray pixels = readAll(rgb);
    // Checked first, because the loop reads three bytes for each of the 210000 pixels.
    ASSERT_EQ(pixels.size(), width * height * 3);
    int wrong = 0;
    for (int i = 0; i < width * height; ++i) {
        const auto& c = colors[static_cast<uchar>(expected[0][i])];
        wrong += static_cast<uchar>(pixels[3 * i]) != c[0] || static_cast<uchar>(pixels[3 * i + 1]) != c[1]
            || static_cast<uchar>(pixels[3 * i + 2]) != c[2];
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace KestruneKit

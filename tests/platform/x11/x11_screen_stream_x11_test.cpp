// The screen stream's pictures on the fixture's display: what the grab covers comes from the
// screen, everything else is black on every frame although picture buffers are reused, and the
// pictures a receiver holds bound how many are in flight.
#include "platform/x11/X11ScreenStream.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QSet>

#include <cstring>
#include <mutex>
#include <vector>

using namespace KestrunePlatform;
using KestruneTest::TestWindow;
using KestruneTest::waitUntil;
using KestruneTest::xdotool;

namespace {

std::uint32_t pixel(const PixelBuffer& picture, int x, int y)
{
    std::uint32_t v = 0;
    std::memcpy(&v, picture.row(y) + x * 4, 4);
    return v; // BGRA bytes read as a little-endian word: 0xAARRGGBB
}

// How many pixels inside `shown` are not the opaque colour, and how many outside it are not 0.
struct Tally {
    qint64 wrongInside = 0;
    qint64 notBlackOutside = 0;
};

Tally tally(const PixelBuffer& picture, const QRect& shown, std::uint32_t rgb)
{
    Tally t;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const std::uint32_t v = pixel(picture, x, y);
            if (shown.contains(x, y)) {
                t.wrongInside += v != (0xff000000u | rgb) ? 1 : 0;
            } else {
                t.notBlackOutside += v != 0 ? 1 : 0;
            }
        }
    }
    return t;
}

// Receives pictures on the stream's thread and judges each at once, keeping none.
class Judge {
public:
    explicit Judge(std::function<Tally(const PixelBuffer&)> judge)
        : m_judge(std::move(judge))
    {
    }
    void take(const ScreenStreamFrame& frame)
    {
        if (frame.status != 0) {
            return;
        }
        const Tally t = m_judge(frame.picture);
        const std::lock_guard lock(m_mutex);
        m_judged.push_back(t);
    }
    std::vector<Tally> judged() const
    {
        const std::lock_guard lock(m_mutex);
        return m_judged;
    }

private:
    std::function<Tally(const PixelBuffer&)> m_judge;
    mutable std::mutex m_mutex;
    std::vector<Tally> m_judged;
};

class X11ScreenStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pointer away from everything filmed.
        xdotool({QStringLiteral("mousemove"), QStringLiteral("10"), QStringLiteral("10")});
    }
};

TEST_F(X11ScreenStreamTest, AnAreaRunningOffTheScreenIsBlackBeyondItsEdgeOnEveryFrame)
{
    const QRect screen = KestruneTest::fixtureScreen();
    TestWindow window({.geometry = QRect(screen.right() - 299, screen.bottom() - 199, 300, 200), .rgb = 0x20c040});
    ASSERT_NE(window.id(), 0u);
    // 100 x 60 pixels on the screen, the rest of the 160 x 120 picture beyond its right and bottom edges.
    X11ScreenStream::Configuration configuration;
    configuration.source = QRect(screen.right() - 99, screen.bottom() - 59, 160, 120);
    configuration.size = QSize(160, 120);
    configuration.picturesInFlight = 2;
    auto stream = X11ScreenStream::open(configuration);
    ASSERT_TRUE(stream) << stream.error().detail.toStdString();
    Judge judge([](const PixelBuffer& picture) { return tally(picture, QRect(0, 0, 100, 60), 0x20c040); });
    (*stream)->start([&](ScreenStreamFrame frame) { judge.take(frame); }, {});
    // Many more pictures than buffers: each buffer is filled again and again.
    ASSERT_TRUE(waitUntil([&] { return judge.judged().size() >= 20; }, 20000));
    (*stream)->stop();
    const std::vector<Tally> judged = judge.judged();
    for (std::size_t i = 0; i < judged.size(); ++i) {
        EXPECT_EQ(judged[i].wrongInside, 0) << "picture " << i;
        EXPECT_EQ(judged[i].notBlackOutside, 0) << "picture " << i;
    }
}

TEST_F(X11ScreenStreamTest, AWindowThatShrinksLeavesNoPixelsOfItsOldSizeInLaterPictures)
{
    TestWindow window({.geometry = QRect(400, 300, 300, 200), .rgb = 0xd02020});
    ASSERT_NE(window.id(), 0u);
    X11ScreenStream::Configuration configuration;
    configuration.source = window.id();
    configuration.size = QSize(300, 200);
    configuration.picturesInFlight = 2;
    auto stream = X11ScreenStream::open(configuration);
    ASSERT_TRUE(stream) << stream.error().detail.toStdString();
    // Before the shrink every pixel is the window's; after it, the top-left 120 x 80.
    std::atomic<bool> shrunk{false};
    Judge judge([&](const PixelBuffer& picture) {
        return tally(picture, shrunk ? QRect(0, 0, 120, 80) : QRect(0, 0, 300, 200), 0xd02020);
    });
    std::atomic<int> pictures{0};
    (*stream)->start(
        [&](ScreenStreamFrame frame) {
            // A picture at the old size while the window shrinks is not judged.
            if (frame.status == 0 && (!shrunk || pixel(frame.picture, 299, 199) != 0xffd02020u)) {
                judge.take(frame);
            }
            ++pictures;
        },
        {});
    ASSERT_TRUE(waitUntil([&] { return judge.judged().size() >= 10; }, 20000));
    shrunk = true;
    const std::size_t before = judge.judged().size();
    ASSERT_TRUE(window.setSize(120, 80));
    ASSERT_TRUE(waitUntil([&] { return judge.judged().size() >= before + 20; }, 20000));
    (*stream)->stop();
    const std::vector<Tally> judged = judge.judged();
    for (std::size_t i = 0; i < judged.size(); ++i) {
        EXPECT_EQ(judged[i].notBlackOutside, 0) << "picture " << i;
    }
    // The window's own pixels are all there at each size (the first shrunk pictures may still be
    // the server's intermediate size, so only the last ones are held to it).
    for (std::size_t i = 0; i < before; ++i) {
        EXPECT_EQ(judged[i].wrongInside, 0) << "picture " << i;
    }
    EXPECT_EQ(judged.back().wrongInside, 0);
}

TEST_F(X11ScreenStreamTest, PicturesHeldByTheReceiverBoundThoseInFlightAndTheirBuffersComeBack)
{
    TestWindow window({.geometry = QRect(100, 100, 64, 48), .rgb = 0x3050f0});
    ASSERT_NE(window.id(), 0u);
    X11ScreenStream::Configuration configuration;
    configuration.source = QRect(100, 100, 64, 48);
    configuration.size = QSize(64, 48);
    configuration.picturesInFlight = 3;
    auto stream = X11ScreenStream::open(configuration);
    ASSERT_TRUE(stream) << stream.error().detail.toStdString();

    std::mutex mutex;
    bool keeping = true;
    std::vector<PixelBuffer> kept;
    QSet<const char*> buffers;
    qint64 received = 0;
    (*stream)->start(
        [&](ScreenStreamFrame frame) {
            if (frame.status != 0) {
                return;
            }
            const std::lock_guard lock(mutex);
            ++received;
            buffers.insert(frame.picture.data.constData());
            if (keeping) {
                kept.push_back(frame.picture);
            }
        },
        {});
    // Holding every picture: three come, and the stream drops the frames after them.
    const auto dropped = [&] { return (*stream)->statistics().dropped; };
    ASSERT_TRUE(waitUntil([&] { return dropped() >= 10; }, 20000));
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(received, 3);
        EXPECT_EQ(kept.size(), 3u);
        keeping = false;
        kept.clear();
    }
    // Let go, pictures flow again, in the same three buffers.
    ASSERT_TRUE(waitUntil([&] {
        const std::lock_guard lock(mutex);
        return received >= 20;
    }, 20000));
    (*stream)->stop();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(buffers.size(), 3);
}

} // namespace

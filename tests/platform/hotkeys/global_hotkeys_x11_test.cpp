// Global hot keys on the fixture's display, pressed through XTest (xdotool).
#include "platform/hotkeys/GlobalHotkeys.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <vector>

using namespace KestrunePlatform;

namespace {

// Function keys rather than the application's own chords, so that a running kestrune (tested
// at the same time on the shared display) never holds them.
const KeyChord ctrlShiftF9{XKB_KEY_F9, KeyChord::controlMask | KeyChord::shiftMask};

void xdotool(const QStringList& arguments)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

// The identifiers a hot-key service fired, in order.
struct Presses {
    explicit Presses(GlobalHotkeys* hotkeys)
    {
        QObject::connect(hotkeys, &GlobalHotkeys::pressed, [this](quint32 id) { ids.push_back(id); });
    }
    std::vector<quint32> ids;
};

// Waits until `count` presses arrived or two seconds (stretched in slow builds) have passed,
// handling events meanwhile.
bool waitFor(const Presses& presses, std::size_t count)
{
    QElapsedTimer timer;
    timer.start();
    while (presses.ids.size() < count && timer.elapsed() < KestruneTest::deadline(2000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return presses.ids.size() >= count;
}

// Where the pointer is, as another client reads it from the server.
QPoint pointer()
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {"getmouselocation", "--shell"});
    xdotool.waitForFinished(5000);
    QPoint at(-1, -1);
    for (const QByteArray& line : xdotool.readAllStandardOutput().split('\n')) {
        if (line.startsWith("X=")) {
            at.setX(line.mid(2).toInt());
        } else if (line.startsWith("Y=")) {
            at.setY(line.mid(2).toInt());
        }
    }
    return at;
}

// Lets events that would arrive arrive, for the tests that expect none.
void settle()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

} // namespace

TEST(GlobalHotkeysTest, GrabbedChordFiresWithAndWithoutNumLock)
{
    auto hotkeys = GlobalHotkeys::createX11();
    Presses spy(hotkeys.get());
    ASSERT_EQ(hotkeys->grab(1, ctrlShiftF9), 0);

    xdotool({"key", "ctrl+shift+F9"});
    ASSERT_TRUE(waitFor(spy, 1));
    EXPECT_EQ(spy.ids.at(0), 1u);

    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+shift+F9"});
    xdotool({"key", "Num_Lock"});
    ASSERT_TRUE(waitFor(spy, 2));
    EXPECT_EQ(spy.ids.at(1), 1u);

    xdotool({"key", "Caps_Lock"});
    xdotool({"key", "ctrl+shift+F9"});
    xdotool({"key", "Caps_Lock"});
    ASSERT_TRUE(waitFor(spy, 3));

    // Other modifiers are another chord.
    xdotool({"key", "ctrl+alt+shift+F9"});
    xdotool({"key", "ctrl+F9"});
    settle();
    EXPECT_EQ(spy.ids.size(), 3u);

    EXPECT_EQ(hotkeys->ungrab(1), 0);
    xdotool({"key", "ctrl+shift+F9"});
    settle();
    EXPECT_EQ(spy.ids.size(), 3u);
    EXPECT_EQ(hotkeys->ungrab(1), GlobalHotkeys::statusUnknownIdentifier);
}

TEST(GlobalHotkeysTest, AChordHeldDownFiresOncePerPress)
{
    auto hotkeys = GlobalHotkeys::createX11();
    Presses spy(hotkeys.get());
    ASSERT_EQ(hotkeys->grab(1, ctrlShiftF9), 0);
    // Held past the server's repeat delay (660 ms by default), F9 repeats several times.
    xdotool({"keydown", "ctrl+shift+F9", "sleep", "1", "keyup", "ctrl+shift+F9"});
    settle();
    EXPECT_EQ(spy.ids.size(), 1u);
    // Released and pressed again: a new press.
    xdotool({"key", "ctrl+shift+F9"});
    ASSERT_TRUE(waitFor(spy, 2));
    settle();
    EXPECT_EQ(spy.ids.size(), 2u);
    EXPECT_EQ(hotkeys->ungrab(1), 0);
}

TEST(GlobalHotkeysTest, ChordHeldByAnotherClientIsRefusedAndLeavesNothingTaken)
{
    auto other = GlobalHotkeys::createX11();
    auto hotkeys = GlobalHotkeys::createX11();
    // The other client holds only the Num Lock variant: the partial grab must be given back.
    ASSERT_EQ(other->grab(7, {XKB_KEY_F9, quint16(ctrlShiftF9.modifiers | 0x10)}), 0);
    EXPECT_EQ(hotkeys->grab(1, ctrlShiftF9), 10); // BadAccess

    ASSERT_EQ(other->ungrab(7), 0);
    // Nothing of the refused grab stayed: a third client can take the plain chord now.
    auto third = GlobalHotkeys::createX11();
    EXPECT_EQ(third->grab(3, ctrlShiftF9), 0);
    EXPECT_EQ(hotkeys->grab(1, ctrlShiftF9), 10);
    ASSERT_EQ(third->ungrab(3), 0);
    EXPECT_EQ(hotkeys->grab(1, ctrlShiftF9), 0);
    EXPECT_EQ(hotkeys->grab(1, ctrlShiftF9), GlobalHotkeys::statusIdentifierInUse);
    EXPECT_EQ(hotkeys->ungrab(1), 0);
}

TEST(GlobalHotkeysTest, TwoChordsOnOneKeyFireTheirOwnIdentifiers)
{
    auto hotkeys = GlobalHotkeys::createX11();
    Presses spy(hotkeys.get());
    ASSERT_EQ(hotkeys->grab(1, ctrlShiftF9), 0);
    ASSERT_EQ(hotkeys->grab(9, {XKB_KEY_F9, quint16(ctrlShiftF9.modifiers | KeyChord::altMask)}), 0);
    xdotool({"key", "ctrl+alt+shift+F9"});
    ASSERT_TRUE(waitFor(spy, 1));
    EXPECT_EQ(spy.ids.at(0), 9u);
    EXPECT_EQ(hotkeys->grab(4, {0x1008FF00, 0}), GlobalHotkeys::statusNoSuchKey);
    hotkeys->ungrab(1);
    hotkeys->ungrab(9);
}

TEST(GlobalHotkeysTest, AChordsPressHoldsTheInputMadeAfterItUntilItIsHandledOrForAMomentAtMost)
{
    auto hotkeys = GlobalHotkeys::createX11();
    ASSERT_EQ(hotkeys->grab(1, ctrlShiftF9), 0);
    xdotool({"mousemove", "100", "100"});
    ASSERT_EQ(pointer(), QPoint(100, 100));

    // The handler sees the pointer where the chord left it though it was moved after the chord;
    // the move arrives once the handler is done.
    std::vector<QPoint> seen;
    const auto handled = QObject::connect(hotkeys.get(), &GlobalHotkeys::pressed, [&] { seen.push_back(pointer()); });
    Presses spy(hotkeys.get());
    xdotool({"key", "ctrl+shift+F9", "mousemove", "300", "300"});
    ASSERT_TRUE(waitFor(spy, 1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front(), QPoint(100, 100));
    QElapsedTimer timer;
    timer.start();
    while (pointer() != QPoint(300, 300) && timer.elapsed() < KestruneTest::deadline(5000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(pointer(), QPoint(300, 300));
    QObject::disconnect(handled);

    // A handler that does not come back lets the input go on all the same, while it still runs.
    bool movedWhileHandling = false;
    QObject::connect(hotkeys.get(), &GlobalHotkeys::pressed, [&] {
        QElapsedTimer handling;
        handling.start();
        while (!movedWhileHandling && handling.elapsed() < KestruneTest::deadline(10000)) {
            movedWhileHandling = pointer() == QPoint(500, 500);
        }
    });
    xdotool({"key", "ctrl+shift+F9", "mousemove", "500", "500"});
    ASSERT_TRUE(waitFor(spy, 2));
    EXPECT_TRUE(movedWhileHandling);
    EXPECT_EQ(hotkeys->ungrab(1), 0);
}

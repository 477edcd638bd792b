// Global hot keys on the fixture's display, pressed through XTest (xdotool).
#include "platform/hotkeys/GlobalHotkeys.h"
#include "tests/support/Bystander.h"
#include "tests/support/Deadlines.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QThread>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdio>
#include <memory>
#include <mutex>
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

TEST(GlobalHotkeysTest, NoChordsPressHoldsTheKeyboardOrThePointerWhileNothingHandlesIt)
{
    // The main thread handles nothing here, as when it hangs or the process is stopped: the rest of
    // the desktop's input goes on at once after every chord, also one that holds the pointer (its
    // grab is asynchronous: the pointer moves, and the keyboard is not taken).
    KestruneTest::Bystander other(QRect(1200, 100, 300, 200));
    ASSERT_TRUE(other.ready());
    auto hotkeys = GlobalHotkeys::createX11();
    ASSERT_EQ(hotkeys->grab(1, ctrlShiftF9), 0);
    ASSERT_EQ(hotkeys->grab(2, {XKB_KEY_F10, ctrlShiftF9.modifiers}), 0);
    hotkeys->setHoldsPointer(2, true);
    Presses spy(hotkeys.get());
    int round = 0;
    for (const char* chord : {"ctrl+shift+F9", "ctrl+shift+F10"}) {
        SCOPED_TRACE(chord);
        ++round;
        ASSERT_TRUE(KestruneTest::xdotool({"key", chord}));
        const qint64 moved = other.millisecondsUntilPointerAt(QPoint(100 + round, 600), 2000);
        const qint64 typed = other.millisecondsUntilKeyTyped(2000);
        std::printf("after %s, handler not run: pointer moved in %lld ms, key typed in %lld ms\n", chord,
                    static_cast<long long>(moved), static_cast<long long>(typed));
        // The handler cannot run while this thread waits: anything held for it would stay held.
        EXPECT_GE(moved, 0);
        EXPECT_GE(typed, 0);
        ASSERT_TRUE(waitFor(spy, std::size_t(round)));
    }
    EXPECT_EQ(hotkeys->ungrab(1), 0);
    EXPECT_EQ(hotkeys->ungrab(2), 0);
}

TEST(GlobalHotkeysTest, APointerHoldingChordKeepsTheClickAfterItForWhoeverTakesThePointer)
{
    KestruneTest::Bystander beneath(QRect(200, 200, 300, 300));
    ASSERT_TRUE(beneath.ready());
    auto hotkeys = GlobalHotkeys::createX11();
    hotkeys->setHoldsPointer(1, true);
    ASSERT_EQ(hotkeys->grab(1, ctrlShiftF9), 0);
    xdotool({"mousemove", "100", "100"});

    struct Seen {
        std::mutex mutex;
        std::vector<PrimaryButtonGrab::Event> events;
        std::size_t size()
        {
            std::lock_guard lock(mutex);
            return events.size();
        }
    };
    auto seen = std::make_shared<Seen>();
    std::unique_ptr<PrimaryButtonGrab> taken;
    QObject::connect(hotkeys.get(), &GlobalHotkeys::pressed, [&] {
        taken = GlobalHotkeys::takeHeldPointer([seen](const PrimaryButtonGrab::Event& event) {
            std::lock_guard lock(seen->mutex);
            seen->events.push_back(event);
            return true;
        });
    });
    Presses spy(hotkeys.get());
    // The main thread is busy running xdotool while the chord and the click 20 ms later (the
    // chord's key still down) are made, and half a second more after them.
    ASSERT_TRUE(KestruneTest::xdotool({"keydown", "ctrl+shift+F9", "sleep", "0.02", "mousemove", "300", "300",
                                       "mousedown", "1", "mousemove", "320", "330", "mouseup", "1", "keyup",
                                       "ctrl+shift+F9", "sleep", "0.5"}));
    ASSERT_TRUE(waitFor(spy, 1));
    ASSERT_NE(taken, nullptr);
    ASSERT_TRUE(KestruneTest::waitUntil([&] { return seen->size() >= 3; }, 2000));
    {
        std::lock_guard lock(seen->mutex);
        ASSERT_EQ(seen->events.size(), 3u);
        EXPECT_EQ(seen->events[0].kind, PrimaryButtonGrab::Kind::press);
        EXPECT_EQ(seen->events[0].point, QPoint(300, 300));
        EXPECT_EQ(seen->events[1].kind, PrimaryButtonGrab::Kind::drag);
        EXPECT_EQ(seen->events[1].point, QPoint(320, 330));
        EXPECT_EQ(seen->events[2].kind, PrimaryButtonGrab::Kind::release);
        EXPECT_LE(seen->events[2].time, taken->serverTime());
    }
    EXPECT_EQ(beneath.buttonPresses(), 0) << "the click never reached the window beneath";
    // Nobody else can take the pointer while it is taken.
    EXPECT_EQ(GlobalHotkeys::takeHeldPointer([](const PrimaryButtonGrab::Event&) { return true; }), nullptr);

    // Once let go, a click reaches the window beneath again.
    taken.reset();
    ASSERT_TRUE(KestruneTest::waitUntil(
        [&] { return KestruneTest::xdotool({"click", "1"}) && beneath.buttonPresses() > 0; }, 2000));
    EXPECT_EQ(seen->size(), 3u);
    EXPECT_EQ(hotkeys->ungrab(1), 0);
}

TEST(GlobalHotkeysTest, AHeldPointerNothingTakesIsLetGoOnceTheChordIsHandledOrAfterASecond)
{
    KestruneTest::Bystander beneath(QRect(200, 200, 300, 300));
    ASSERT_TRUE(beneath.ready());
    auto hotkeys = GlobalHotkeys::createX11();
    hotkeys->setHoldsPointer(1, true);
    ASSERT_EQ(hotkeys->grab(1, ctrlShiftF9), 0);
    ASSERT_EQ(hotkeys->grab(2, {XKB_KEY_F10, ctrlShiftF9.modifiers}), 0);
    xdotool({"mousemove", "300", "300"});
    Presses spy(hotkeys.get());
    const struct {
        const char* chord;
        bool held;
    } cases[] = {{"ctrl+shift+F9", true}, {"ctrl+shift+F10", false}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.chord);
        // Handled at once: a click right after the handler reaches the window beneath.
        const std::size_t handled = spy.ids.size() + 1;
        const int before = beneath.buttonPresses();
        ASSERT_TRUE(KestruneTest::xdotool({"key", each.chord}));
        ASSERT_TRUE(waitFor(spy, handled));
        // The main thread's own letting go reaches the service's thread a moment later.
        ASSERT_TRUE(KestruneTest::waitUntil(
            [&] { return KestruneTest::xdotool({"click", "1"}) && beneath.buttonPresses() > before; }, 2000));
        EXPECT_EQ(beneath.buttonPresses(), before + 1) << "one click, the first, reached it";
    }
    const struct {
        const char* chord;
        bool clickedAtOnce;
        int heldClicks; // of the clicks at once, a second later and straight after that
    } hung[] = {{"ctrl+shift+F9", true, 2}, {"ctrl+shift+F9", false, 0}, {"ctrl+shift+F10", true, 0}};
    for (const auto& each : hung) {
        SCOPED_TRACE(each.chord);
        SCOPED_TRACE(each.clickedAtOnce);
        // Never handled (this thread hangs). A click just after a marked chord is held for what the
        // chord opens, however long that takes; a click more than a second after the chord is
        // not held for it: it lets the pointer go (itself lost, as the grab cannot give it back),
        // and the next one reaches the window beneath. With no click in that second, the pointer
        // is let go after it.
        const int before = beneath.buttonPresses();
        int clicks = 0;
        if (each.clickedAtOnce) {
            ASSERT_TRUE(KestruneTest::xdotool({"key", each.chord, "sleep", "0.05", "click", "1"}));
            ++clicks;
        } else {
            ASSERT_TRUE(KestruneTest::xdotool({"key", each.chord}));
        }
        QElapsedTimer hangs;
        hangs.start();
        while (hangs.elapsed() < 1100) {
            QThread::msleep(10);
        }
        ASSERT_TRUE(KestruneTest::xdotool({"click", "1", "sleep", "0.05", "click", "1"}));
        clicks += 2;
        EXPECT_EQ(beneath.buttonPresses(), before + clicks - each.heldClicks);
        settle();
    }
    EXPECT_EQ(hotkeys->ungrab(1), 0);
    EXPECT_EQ(hotkeys->ungrab(2), 0);
}

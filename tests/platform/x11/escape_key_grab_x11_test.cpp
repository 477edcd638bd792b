/*
 * Checks that the grab takes Escape away from the window that has the focus, that destroying it
 * gives the key back, and that only one grab can be held at a time. The window lives on its own X
 * connection, so the server treats it as a separate client. Keys are sent with xdotool, and each
 * result is polled for because it arrives later.
 */
#include "platform/x11/EscapeKeyGrab.h"

#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace KestrunePlatform;
using KestruneTest::waitUntil;
using KestruneTest::xdotool;

namespace {

// A window of another client that holds the keyboard focus and counts the key presses it gets.
class FocusedWindow {
public:
    FocusedWindow()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        const quint32 values[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 40, 700, 200, 120, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, values);
        xcb_map_window(m_connection, m_window);
        xcb_flush(m_connection);
        // The server refuses the focus to a window that is not viewable, so the map event has to
        // arrive first.
        waitUntil([this] {
            drain();
            return m_mapped;
        });
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        // Waiting for this reply is a round trip: once it comes, the server has handled the focus
        // request before it, and keys sent next go to this window. The caller owns the reply.
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    ~FocusedWindow() { xcb_disconnect(m_connection); }

    bool mapped() const { return m_mapped; }
    // Nothing reads the connection in the background, so the count moves only when this is called.
    int keyPresses()
    {
        drain();
        return m_presses;
    }

private:
    void drain()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            // The top bit marks events sent by another client and is masked off to leave the plain
            // type.
            const auto type = event->response_type & 0x7f;
            m_mapped = m_mapped || type == XCB_MAP_NOTIFY;
            m_presses += type == XCB_KEY_PRESS ? 1 : 0;
            std::free(event);
        }
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
    bool m_mapped = false;
    int m_presses = 0;
};

} // namespace

TEST(EscapeKeyGrabTest, TakesEscapeFromTheFocusedWindowUntilItGoes)
{
    FocusedWindow target;
    ASSERT_TRUE(target.mapped());
    ASSERT_TRUE(xdotool({"key", "a"}));
    ASSERT_TRUE(waitUntil([&] { return target.keyPresses() == 1; })) << "the window has the focus";

    auto grab = EscapeKeyGrab::create();
    ASSERT_TRUE(grab) << "the fixture display has Escape and nobody else grabs it";
    int escapes = 0;
    QObject::connect(grab.get(), &EscapeKeyGrab::escapePressed, grab.get(), [&] { ++escapes; });
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return escapes == 1; }));
    // With Num Lock on, the press is still taken.
    ASSERT_TRUE(xdotool({"key", "Num_Lock", "Escape", "Num_Lock"}));
    ASSERT_TRUE(waitUntil([&] { return escapes == 2; }));
    // The condition is never true, so this waits out its whole limit and gives a stray Escape time
    // to reach the window before the exact count below.
    waitUntil([] { return false; }, 200);
    // The Num Lock presses reach the window; neither Escape does.
    EXPECT_EQ(target.keyPresses(), 3);

    grab.reset();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    // The fourth press is this Escape, after the letter and the two Num Lock presses.
    EXPECT_TRUE(waitUntil([&] { return target.keyPresses() == 4; })) << "the grab was given back";
}

TEST(EscapeKeyGrabTest, ASecondGrabIsRefusedAndLeavesTheFirstInPlace)
{
    auto first = EscapeKeyGrab::create();
    ASSERT_TRUE(first);
    EXPECT_EQ(EscapeKeyGrab::create(), nullptr);
    int escapes = 0;
    QObject::connect(first.get(), &EscapeKeyGrab::escapePressed, first.get(), [&] { ++escapes; });
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(waitUntil([&] { return escapes == 1; }));
}

/*
 * Asks the X server which keys and pointer buttons are down and lets them go with fake XTest
 * releases, between the tests of the executable it is linked into. A static initializer registers
 * a gtest listener, which calls releaseHeldInput only when heldInput reports something. Each of
 * the two opens its own short-lived connection, and releaseHeldInput reads the state a second time
 * to confirm the result.
 */
#include "tests/support/HeldInput.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace KestruneTest {

namespace {

struct Connection {
    Connection()
        : c(xcb_connect(nullptr, nullptr))
    {
        // xcb_connect returns an object even on failure, which must still be disconnected; the
        // null then marks the failure and keeps the destructor from disconnecting twice.
        if (xcb_connection_has_error(c) != 0) {
            xcb_disconnect(c);
            c = nullptr;
        }
    }
    ~Connection()
    {
        if (c) {
            xcb_disconnect(c);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* c;
};

HeldInput read(xcb_connection_t* c)
{
    HeldInput held;
    const std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> keymap(
        xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr), &std::free);
    if (keymap) {
        for (int byte = 0; byte < 32; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                // The keymap is 32 bytes with one bit per keycode, lowest bit first: bit 2 of byte
                // 6 is keycode 50.
                if ((keymap->keys[byte] >> bit) & 1) {
                    held.keys.push_back(std::uint8_t(byte * 8 + bit));
                }
            }
        }
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), &std::free);
    if (pointer) {
        for (std::uint8_t button = 1; button <= 5; ++button) {
            // Button masks are consecutive bits, so button 3 tests XCB_BUTTON_MASK_1 shifted left
            // by 2.
            if (pointer->mask & (XCB_BUTTON_MASK_1 << (button - 1))) {
                held.buttons.push_back(button);
            }
        }
    }
    return held;
}

// Releases what is held after each test, and before the first.
class ReleaseHeldInput : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest&) override { release("before the first test"); }
    void OnTestEnd(const testing::TestInfo& test) override { release(test.name()); }

    static void release(const char* after)
    {
        // An unreachable display reads as nothing held, so it prints no message here.
        if (!heldInput().empty() && !releaseHeldInput()) {
            std::fprintf(stderr, "keys or buttons stay held down on the display after %s\n", after);
        }
    }
};

// Runs during static initialization, before main; gtest's listener list takes ownership of the
// listener.
[[maybe_unused]] const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ReleaseHeldInput);
    return true;
}();

} // namespace

HeldInput heldInput()
{
    const Connection connection;
    return connection.c ? read(connection.c) : HeldInput{};
}

bool releaseHeldInput()
{
    const Connection connection;
    if (!connection.c) {
        return false;
    }
    xcb_connection_t* c = connection.c;
    const HeldInput held = read(c);
    for (const std::uint8_t key : held.keys) {
        xcb_test_fake_input(c, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    for (const std::uint8_t button : held.buttons) {
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // The server handles the fake events in order before this request's answer.
    return read(c).empty();
}

} // namespace KestruneTest

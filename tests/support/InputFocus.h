#pragma once
// For x11 tests: who has the keyboard. A key sent before the window meant for it has the input
// focus goes elsewhere, so a test waits for this before it types into an alert.
#include <QtGlobal>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace KestruneTest {

namespace detail {

inline xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, quint16(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// The 32-bit values of a property of the window; empty when it has none.
inline std::vector<quint32> cardinals(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type)
{
    std::vector<quint32> values;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 64), nullptr);
    if (reply != nullptr && reply->format == 32) {
        const auto* data = static_cast<const quint32*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

} // namespace detail

namespace detail {

// Whether `match(connection, window)` holds for the window with the input focus or one of its
// ancestors below the root.
template <class Match>
bool focusedWindowOrAncestor(Match match)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    bool found = false;
    if (xcb_connection_has_error(connection) == 0) {
        xcb_get_input_focus_reply_t* focus =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        xcb_window_t window = focus != nullptr ? focus->focus : xcb_window_t(XCB_NONE);
        std::free(focus);
        // None and PointerRoot name no window.
        while (!found && window > XCB_INPUT_FOCUS_POINTER_ROOT) {
            found = match(connection, window);
            xcb_query_tree_reply_t* tree =
                xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
            window = tree != nullptr && tree->parent != tree->root ? tree->parent : xcb_window_t(XCB_NONE);
            std::free(tree);
        }
    }
    xcb_disconnect(connection);
    return found;
}

} // namespace detail

// Whether the window with the input focus, or one of its ancestors, is a dialog (an alert) of the
// process `pid`, by its _NET_WM_PID and _NET_WM_WINDOW_TYPE.
inline bool keyboardIsOnADialogOf(qint64 pid)
{
    return detail::focusedWindowOrAncestor([pid](xcb_connection_t* connection, xcb_window_t window) {
        const auto pids = detail::cardinals(connection, window, detail::atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
        const auto types =
            detail::cardinals(connection, window, detail::atom(connection, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
        const xcb_atom_t dialog = detail::atom(connection, "_NET_WM_WINDOW_TYPE_DIALOG");
        return !pids.empty() && qint64(pids.front()) == pid && std::find(types.begin(), types.end(), dialog) != types.end();
    });
}

// Whether the window with the input focus is `window` or lies inside it: keys typed now reach it.
inline bool keyboardIsOn(xcb_window_t window)
{
    return detail::focusedWindowOrAncestor([window](xcb_connection_t*, xcb_window_t current) { return current == window; });
}

} // namespace KestruneTest

#pragma once

#include <QtGlobal>

#include <xcb/xcb.h>

#include <optional>

namespace KestrunePlatform {

// A connection of its own to the X display that is sent the server's XInput 2 raw events of the
// kinds asked for, from every master device, on the root window: they arrive whoever has the
// pointer or the keyboard, and nothing is grabbed. The owner disconnects it.
struct RawInputConnection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    quint8 xinputOpcode = 0;

    // `mask`: XCB_INPUT_XI_EVENT_MASK_RAW_... bits. None when there is no display, it lacks
    // XInput 2 or the server refuses the selection.
    static std::optional<RawInputConnection> open(quint32 mask);

    // Whether the event is a raw XInput 2 event of the type (XCB_INPUT_RAW_...).
    bool isRaw(const xcb_generic_event_t* event, quint16 type) const;
};

} // namespace KestrunePlatform

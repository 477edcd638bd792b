#pragma once

#include <xcb/xcb.h>

namespace KestrunePlatform {

// The screen numbered `screenNumber` (as xcb_connect names it) of a connection; null when the
// server has no such screen.
inline xcb_screen_t* xcbScreen(xcb_connection_t* c, int screenNumber)
{
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem != 0; xcb_screen_next(&it), --screenNumber) {
        if (screenNumber == 0) {
            return it.data;
        }
    }
    return nullptr;
}

} // namespace KestrunePlatform

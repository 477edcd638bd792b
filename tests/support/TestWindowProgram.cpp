// kestrune_test_window: a plain X client for the x11 tests. It maps one window filled with a known
// colour (the server paints it, so the contents never depend on this program redrawing), with a
// known title, size, position, window type and process, and prints the window id in hex once the
// window is mapped. Commands on standard input, one a line, each answered with "ok":
//   color RRGGBB   refills the window
//   size W H       asks for a new fixed size (the window manager applies it)
// It exits when standard input closes.
//
//   kestrune_test_window --geometry WxH+X+Y --color RRGGBB [--title T] [--type normal|dock|desktop]
//                        [--class NAME] [--decorated] [--no-pid]
#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each call is a blocking round trip to the server. The 0 passed for only-if-exists makes the
// server create the name when it is new, so XCB_ATOM_NONE comes back only when no reply arrived.
// xcb allocates the reply with malloc and leaves freeing it to the caller.
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

// Format 32 makes the length a count of 32-bit items, not bytes. The property is replaced whole,
// so callers pass the full list of values each time.
void setCardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                  const std::vector<std::uint32_t>& values)
{
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 32, std::uint32_t(values.size()), values.data());
}

// Format 8 makes the length a byte count. It comes from size(), so no terminator is added and NUL
// bytes inside the value are sent too, which WM_CLASS relies on.
void setString(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& value)
{
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, std::uint32_t(value.size()), value.data());
}

// Returns the exit status for a bad command line, 2, to keep it apart from the 1 used for display
// failures.
int usage()
{
    std::fprintf(stderr, "usage: kestrune_test_window --geometry WxH+X+Y --color RRGGBB [--title T] "
                         "[--type normal|dock|desktop] [--class NAME] [--decorated] [--no-pid]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int width = 0, height = 0, x = 0, y = 0;
    std::uint32_t color = 0;
    std::string title = "Kestrune test window";
    std::string type = "normal";
    std::string appClass = "KestruneTestWindow";
    bool decorated = false;
    bool withPid = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value matches none of the branches that need one and
        // ends in usage().
        const bool hasValue = i + 1 < argc;
        if (arg == "--geometry" && hasValue) {
            // 800x600+1920+0 gives width 800, height 600, x 1920, y 0. A negative position keeps
            // the plus sign, as in 800x600+-5+0.
            if (std::sscanf(argv[++i], "%dx%d+%d+%d", &width, &height, &x, &y) != 4) {
                return usage();
            }
        } else if (arg == "--color" && hasValue) {
            color = std::uint32_t(std::strtoul(argv[++i], nullptr, 16));
        } else if (arg == "--title" && hasValue) {
            title = argv[++i];
        } else if (arg == "--type" && hasValue) {
            type = argv[++i];
        } else if (arg == "--class" && hasValue) {
            appClass = argv[++i];
        } else if (arg == "--decorated") {
            decorated = true;
        } else if (arg == "--no-pid") {
            withPid = false;
        } else {
            return usage();
        }
    }
    // Also catches a missing --geometry, since both sizes start at 0.
    if (width <= 0 || height <= 0) {
        return usage();
    }

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked
    // for.
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "kestrune_test_window: no X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    // The values must follow the order of the mask bits, lowest first: back pixel, then event
    // mask. Structure events bring the MapNotify that the main loop waits for.
    const std::uint32_t values[] = {color, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                      std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

    setString(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    setString(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), title);
    // WM_CLASS holds two strings, instance then class, each ended by its own NUL.
    setString(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("kestrune-test-window") + '\0' + appClass + '\0');
    if (withPid) {
        setCardinals(c, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, {std::uint32_t(getpid())});
    }
    // Any type other than dock or desktop counts as normal.
    const std::string typeName = type == "dock"      ? "_NET_WM_WINDOW_TYPE_DOCK"
                                 : type == "desktop" ? "_NET_WM_WINDOW_TYPE_DESKTOP"
                                                     : "_NET_WM_WINDOW_TYPE_NORMAL";
    setCardinals(c, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, {atom(c, typeName.c_str())});
    // WM_NORMAL_HINTS: user-given position and size, fixed size (USPosition, USSize, PMinSize, PMaxSize).
    std::vector<std::uint32_t> hints(18, 0);
    hints[0] = 1 | 2 | 16 | 32;
    hints[1] = std::uint32_t(x);
    hints[2] = std::uint32_t(y);
    // Words 3 and 4 are the size, 5 and 6 the minimum, 7 and 8 the maximum. Equal minimum and
    // maximum are what make the size fixed.
    hints[3] = hints[5] = hints[7] = std::uint32_t(width);
    hints[4] = hints[6] = hints[8] = std::uint32_t(height);
    setCardinals(c, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, hints);
    if (!decorated) {
        // _MOTIF_WM_HINTS with the decorations flag and no decorations.
        const xcb_atom_t motif = atom(c, "_MOTIF_WM_HINTS");
        setCardinals(c, w, motif, motif, {2, 0, 0, 0, 0});
    }
    // Mapping comes after the properties, so a window manager finds them set when it takes the
    // window on. The flush sends the request, which could otherwise sit in xcb's buffer while
    // poll() waits.
    xcb_map_window(c, w);
    xcb_flush(c);

    bool announced = false;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string input;
    while (true) {
        // Empties xcb's own queue before sleeping: the round trips below may already have read
        // events off the socket, and poll() would not wake for those.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            const int kind = event->response_type & 0x7f;
            std::free(event);
            // The id is printed once; a second line after a remap would be read as the answer to a
            // command.
            if (kind == XCB_MAP_NOTIFY && !announced) {
                std::printf("0x%08x\n", w);
                std::fflush(stdout);
                announced = true;
            }
        }
        if (xcb_connection_has_error(c) != 0) {
            return 1;
        }
        if (poll(fds, 2, -1) < 0) {
            return 1;
        }
        // A closed pipe may report POLLHUP alone; read() then returns 0 and the loop ends.
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[256];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            input.append(buffer, std::size_t(n));
            // Handles each complete line and keeps the rest for the next read: after "color
            // 00ff00\nsi", the "si" stays in the buffer until its newline arrives.
            for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                const std::string line = input.substr(0, end);
                if (line.rfind("color ", 0) == 0) {
                    const std::uint32_t fill = std::uint32_t(std::strtoul(line.c_str() + 6, nullptr, 16));
                    xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &fill);
                    // A new background pixel does not repaint by itself. Clearing does, and a zero
                    // width and height reach to the window's edges.
                    xcb_clear_area(c, 0, w, 0, 0, 0, 0);
                    // A round trip, so the new colour is on the server before we answer.
                    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                } else if (unsigned newWidth = 0, newHeight = 0;
                           std::sscanf(line.c_str(), "size %u %u", &newWidth, &newHeight) == 2) {
                    // The hints change before the size is requested, because a window manager that
                    // honours the old minimum and maximum would hold the window at its former
                    // size.
                    hints[3] = hints[5] = hints[7] = newWidth;
                    hints[4] = hints[6] = hints[8] = newHeight;
                    setCardinals(c, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, hints);
                    const std::uint32_t size[] = {newWidth, newHeight};
                    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                }
                std::printf("ok\n");
                // Standard output to a pipe is buffered in blocks, so without the flush the
                // waiting test would not see the answer.
                std::fflush(stdout);
            }
        }
    }
    xcb_disconnect(c);
    return 0;
}

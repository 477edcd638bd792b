// A clipboard owner for the x11 tests that answers slowly: it takes CLIPBOARD, offers TARGETS and
// one or more types at once (comma-separated), and answers a request for any of them, with the
// same bytes, only after a pause, so a test can change the clipboard while a reader waits. Prints
// "ready" once it owns the selection, and "asked <type>" for each request of a type as it comes,
// so a test can see what a reader still fetches; exits when it loses the selection (after
// answering what it was asked).
//   kestrune_test_clipboard_owner <type>[,<type>...] <file with the bytes> <pause in milliseconds>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

xcb_atom_t intern(xcb_connection_t* c, const std::string& name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <type> <file> <pause-ms>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int pause = std::atoi(argv[3]);

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c) != 0) {
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t targets = intern(c, "TARGETS");
    std::vector<std::string> names;
    for (std::string list = argv[1]; !list.empty();) {
        const std::size_t comma = list.find(',');
        names.push_back(list.substr(0, comma));
        list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
    }
    std::vector<xcb_atom_t> offered{targets};
    for (const std::string& name : names) {
        offered.push_back(intern(c, name));
    }
    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);

    bool lost = false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const int kind = event->response_type & 0x7f;
        if (kind == XCB_SELECTION_CLEAR) {
            lost = true;
        } else if (kind == XCB_SELECTION_REQUEST) {
            const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
            xcb_selection_notify_event_t notify{};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = request->time;
            notify.requestor = request->requestor;
            notify.selection = request->selection;
            notify.target = request->target;
            notify.property = request->property;
            const auto asked = std::find(offered.begin() + 1, offered.end(), request->target);
            if (request->target == targets) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, XCB_ATOM_ATOM, 32,
                                    static_cast<uint32_t>(offered.size()), offered.data());
            } else if (asked != offered.end()) {
                std::printf("asked %s\n", names[static_cast<std::size_t>(asked - offered.begin() - 1)].c_str());
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, request->target, 8,
                                    static_cast<uint32_t>(bytes.size()), bytes.data());
            } else {
                notify.property = XCB_ATOM_NONE;
            }
            xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
            xcb_flush(c);
        }
        std::free(event);
        if (lost) {
            break;
        }
    }
    xcb_disconnect(c);
    return 0;
}

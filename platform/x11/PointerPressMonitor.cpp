#include "platform/x11/PointerPressMonitor.h"

#include <QPointer>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>

namespace KestrunePlatform {

namespace {

class X11PointerPressMonitor final : public PointerPressMonitor {
public:
    X11PointerPressMonitor(xcb_connection_t* connection, xcb_window_t root, quint8 xinputOpcode, QObject* parent)
        : PointerPressMonitor(parent)
        , m_connection(connection)
        , m_root(root)
        , m_xinputOpcode(xinputOpcode)
    {
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { drainEvents(); });
    }

    ~X11PointerPressMonitor() override { xcb_disconnect(m_connection); }

private:
    void drainEvents()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            const bool rawPress = (event->response_type & 0x7F) == XCB_GE_GENERIC
                                  && reinterpret_cast<xcb_ge_generic_event_t*>(event)->extension == m_xinputOpcode
                                  && reinterpret_cast<xcb_ge_generic_event_t*>(event)->event_type
                                         == XCB_INPUT_RAW_BUTTON_PRESS;
            const int button =
                rawPress ? static_cast<int>(reinterpret_cast<xcb_input_raw_button_press_event_t*>(event)->detail) : 0;
            std::free(event);
            // Wheel steps arrive as buttons 4 to 7; they are not presses.
            if (button < 1 || button > 3) {
                continue;
            }
            // Raw events carry no position: read where the pointer is now.
            xcb_query_pointer_reply_t* pointer =
                xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr);
            if (pointer == nullptr) {
                continue;
            }
            Press press;
            press.button = button;
            press.position = QPoint(pointer->root_x, pointer->root_y);
            press.control = (pointer->mask & XCB_MOD_MASK_CONTROL) != 0;
            std::free(pointer);
            // A receiver may delete this monitor (and with it the connection) from its slot: the
            // loop must not touch either again once it has.
            const QPointer<X11PointerPressMonitor> alive(this);
            emit pressed(press);
            if (alive.isNull()) {
                return;
            }
        }
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    quint8 m_xinputOpcode;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace

std::unique_ptr<PointerPressMonitor> PointerPressMonitor::create(QObject* parent)
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    xcb_input_xi_query_version_reply_t* version = nullptr;
    if (extension != nullptr && extension->present) {
        version = xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    }
    const bool hasXInput2 = version != nullptr && version->major_version >= 2;
    std::free(version);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (!hasXInput2 || it.rem == 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const xcb_window_t root = it.data->root;
    // Raw events are selected on the root window for all master devices.
    struct {
        xcb_input_event_mask_t header;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    xcb_generic_error_t* error =
        xcb_request_check(connection, xcb_input_xi_select_events_checked(connection, root, 1, &selection.header));
    if (error != nullptr) {
        std::free(error);
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<PointerPressMonitor>(
        new X11PointerPressMonitor(connection, root, extension->major_opcode, parent));
}

} // namespace KestrunePlatform

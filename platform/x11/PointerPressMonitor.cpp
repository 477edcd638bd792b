/*
 * Turns raw button presses from the X server into signals that carry the button, the pointer
 * position and the Control state. The factory opens the raw input connection and passes it to the
 * monitor, which closes it on destruction. Each wake of the socket notifier drains the queue, and
 * each accepted press costs one round trip to ask where the pointer is.
 */
#include "platform/x11/PointerPressMonitor.h"

#include "platform/x11/RawInputConnection.h"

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
            // Extension events share one generic type, so the extension's opcode and then its own
            // event type must match before the cast to a button event is valid.
            const bool rawPress = (event->response_type & 0x7F) == XCB_GE_GENERIC
                                  && reinterpret_cast<xcb_ge_generic_event_t*>(event)->extension == m_xinputOpcode
                                  && reinterpret_cast<xcb_ge_generic_event_t*>(event)->event_type
                                         == XCB_INPUT_RAW_BUTTON_PRESS;
            // Copied out because the event is freed next. Zero stands for anything that is not a
            // raw press and fails the range test below.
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
            // No reply, as when the connection breaks, means no position, so the press is dropped.
            if (pointer == nullptr) {
                continue;
            }
            Press press;
            press.button = button;
            press.position = QPoint(pointer->root_x, pointer->root_y);
            // The modifiers come from the same reply as the position, so they too are those at the
            // time of the query, not of the press.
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
    const std::optional<RawInputConnection> raw = RawInputConnection::open(XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS);
    if (!raw) {
        return nullptr;
    }
    // From here on the monitor owns the connection; the root and opcode are passed along for the
    // pointer query and the event test.
    return std::unique_ptr<PointerPressMonitor>(
        new X11PointerPressMonitor(raw->connection, raw->root, raw->xinputOpcode, parent));
}

} // namespace KestrunePlatform

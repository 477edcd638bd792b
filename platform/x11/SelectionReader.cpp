/*
 * Fetches selection data by asking the owner to write it into a property of a private window, then
 * reading that property and deleting it. A fetch sends the request, waits for the owner's
 * notification and takes the property; if its type is INCR, it goes on taking one chunk per
 * property change until an empty one. All waiting goes through one loop, which also counts changes
 * of ownership, so a fetch never mixes the data of two owners when XFixes is there to report them.
 * The deadline set on opening is shared by all later waits.
 */
#include "platform/x11/SelectionReader.h"

#include "platform/x11/XcbReply.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>

#include <cstdlib>

namespace KestrunePlatform {

// Owns the connection and the window, so the early error returns of open() need no cleanup of
// their own.
struct SelectionReader::State {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_atom_t selection = XCB_ATOM_NONE;
    // The property on our window that the owner writes its answer into.
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    xcb_atom_t targetsAtom = XCB_ATOM_NONE;
    // The number of the first XFixes event; 0 while XFixes is unavailable, and then no change is
    // ever noticed.
    uint8_t xfixesEvent = 0;
    Clock::time_point giveUpAt;
    std::function<bool()> stop;
    quint32 lastTimestamp = 0;
    int changes = 0;

    ~State()
    {
        if (c != nullptr) {
            // Still none when open() failed before it made the window.
            if (window != XCB_WINDOW_NONE) {
                xcb_destroy_window(c, window);
                xcb_flush(c);
            }
            xcb_disconnect(c);
        }
    }

    // Notes a change of the selection; true when the event was one.
    bool noteChange(const xcb_generic_event_t* event)
    {
        // The top bit of the type only marks an event sent by another client, so it is masked off
        // before comparing.
        if (xfixesEvent == 0 || (event->response_type & 0x7f) != xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
            return false;
        }
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        if (notify->selection != selection) {
            return false;
        }
        lastTimestamp = notify->selection_timestamp;
        ++changes;
        return true;
    }

    // Takes the events already queued, noting selection changes.
    void drain()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            noteChange(event);
            std::free(event);
        }
    }

    // The next event that `wanted` accepts; none when the give-up time passes, the connection breaks
    // or (with `stopOnChange`) the selection changes first.
    template <typename Wanted>
    XcbReply<xcb_generic_event_t> waitFor(Wanted wanted, bool stopOnChange)
    {
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                // Owned from here on, so an event that is skipped is freed at the end of each
                // pass.
                auto owned = xcbOwn(event);
                if (noteChange(event)) {
                    if (stopOnChange) {
                        return nullptr;
                    }
                    continue;
                }
                if (wanted(event)) {
                    return owned;
                }
            }
            // Checked only after the queue is empty: an answer that had already arrived is still
            // delivered, even if the connection has since broken or the give-up time has passed.
            if (xcb_connection_has_error(c) != 0) {
                return nullptr;
            }
            // Rounded up: a wait never ends before the give-up time, so a caller that checks the
            // clock after it finds the time past.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - Clock::now()).count();
            if (left <= 0 || (stop && stop())) {
                return nullptr;
            }
            // The result is not needed, since the loop looks at the queue and the clock again
            // anyway. With 2300 ms left and no stop function the waits are at most 1000, 1000 and
            // 300 ms; with one, each is at most 100 ms so that it is asked often enough.
            pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, stop ? 100 : 1000)));
        }
    }

    // Passes the property's value to `sink` a piece at a time, then deletes the property; its type
    // and length, or none when it is missing, larger than maxBytes, changes type while it is read
    // or the sink refuses a piece. The value of an INCR property (the size it announces) is not
    // passed on.
    std::optional<std::pair<xcb_atom_t, qint64>> takeProperty(qint64 maxBytes, const Sink& sink)
    {
        constexpr uint32_t pieceLongs = 1U << 20; // four megabytes a reply
        xcb_atom_t type = XCB_ATOM_NONE;
        qint64 taken = 0;
        for (uint32_t offset = 0;;) {
            // Reads without deleting (the 0), because the deletion tells an incremental owner to
            // write its next chunk. The offset counts units of four bytes: after a full first
            // piece of 4194304 bytes it is 1048576.
            auto reply = xcbOwn(xcb_get_property_reply(
                c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, pieceLongs), nullptr));
            if (!reply || reply->type == XCB_ATOM_NONE) {
                if (offset > 0) {
                    xcb_delete_property(c, window, property);
                }
                return std::nullopt;
            }
            const int length = xcb_get_property_value_length(reply.get());
            if (offset == 0) {
                type = reply->type;
            }
            // Counting bytes_after refuses an oversized value before the sink sees any of it: with
            // a limit of 6 MB, a 10 MB property fails on its first piece, as 4 + 6 exceeds 6.
            if (reply->type != type || taken + length + qint64(reply->bytes_after) > maxBytes
                || (type != incr && length > 0 && !sink(static_cast<const char*>(xcb_get_property_value(reply.get())), length))) {
                xcb_delete_property(c, window, property);
                return std::nullopt;
            }
            taken += length;
            // A piece shorter than four bytes would not move the offset, and the loop would read
            // the same place again.
            if (reply->bytes_after == 0 || length < 4) {
                break;
            }
            offset += static_cast<uint32_t>(length / 4);
        }
        xcb_delete_property(c, window, property);
        return std::pair{type, taken};
    }
};

SelectionReader::SelectionReader(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

// Defined here because State is an incomplete type in the header.
SelectionReader::~SelectionReader() = default;

std::expected<std::unique_ptr<SelectionReader>, QString> SelectionReader::open(Clock::time_point giveUpAt,
                                                                                const QByteArray& selection)
{
    auto state = std::make_unique<State>();
    state->giveUpAt = giveUpAt;
    int screenNumber = 0;
    state->c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(state->c) != 0) {
        return std::unexpected(QStringLiteral("no connection to the display"));
    }
    xcb_connection_t* c = state->c;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen that the display name selects.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return std::unexpected(QStringLiteral("the display has no screen"));
    }
    state->window = xcb_generate_id(c);
    // Without this mask the window would get no property events, and the chunks of an incremental
    // transfer would go unnoticed.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, state->window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    state->selection = internAtom(c, selection);
    state->property = internAtom(c, "KESTRUNE_SELECTION");
    state->incr = internAtom(c, "INCR");
    state->targetsAtom = internAtom(c, "TARGETS");

    // Changes of the selection arrive as XFixes events from here on.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes != nullptr && xfixes->present != 0) {
        // XFixes expects a client to negotiate the version before it makes other requests.
        auto version = xcbOwn(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        if (version) {
            state->xfixesEvent = xfixes->first_event;
            // Covers a new owner as well as an owner that vanishes, by destroying its window or
            // closing its connection.
            xcb_xfixes_select_selection_input(c, state->window, state->selection,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER
                                                  | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
                                                  | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
    }
    xcb_flush(c);
    // The TARGETS atom is not needed for other fetches; fetchInto checks it when it is asked for.
    if (state->selection == XCB_ATOM_NONE || state->property == XCB_ATOM_NONE) {
        return std::unexpected(QStringLiteral("the display refused the selection's names"));
    }
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<SelectionReader>(new SelectionReader(std::move(state)));
}

void SelectionReader::stopWhen(std::function<bool()> stop)
{
    m_state->stop = std::move(stop);
}

SelectionReader::Stamp SelectionReader::stamp()
{
    State& s = *m_state;
    auto reply = xcbOwn(xcb_get_selection_owner_reply(s.c, xcb_get_selection_owner(s.c, s.selection), nullptr));
    // The owner's reply comes after every event sent before it, so the changes are up to date.
    s.drain();
    return {reply ? reply->owner : 0, s.lastTimestamp, s.changes};
}

std::optional<QList<QByteArray>> SelectionReader::targets()
{
    // At four bytes an atom, the limit allows 16384 targets.
    const std::optional<QByteArray> bytes = fetch("TARGETS", 64 * 1024);
    if (!bytes) {
        return std::nullopt;
    }
    const auto* atoms = reinterpret_cast<const xcb_atom_t*>(bytes->constData());
    const qsizetype count = bytes->size() / static_cast<qsizetype>(sizeof(xcb_atom_t));
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    // All requests go out before the first reply is read, which saves a round trip for each name.
    for (qsizetype i = 0; i < count; ++i) {
        cookies.push_back(xcb_get_atom_name(m_state->c, atoms[i]));
    }
    QList<QByteArray> names;
    for (const xcb_get_atom_name_cookie_t& cookie : cookies) {
        auto reply = xcbOwn(xcb_get_atom_name_reply(m_state->c, cookie, nullptr));
        // An atom whose name cannot be read is left out, so the list may be shorter than the
        // owner's.
        if (reply) {
            names << QByteArray(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
        }
    }
    return names;
}

std::optional<QByteArray> SelectionReader::fetch(const QByteArray& target, qint64 maxBytes)
{
    QByteArray whole;
    const bool fetched = fetchInto(target, maxBytes, [&whole](const char* data, qsizetype size) {
        whole.append(data, size);
        return true;
    });
    // Pieces gathered before a failure are dropped, so a caller never gets part of the data.
    return fetched ? std::optional<QByteArray>(std::move(whole)) : std::nullopt;
}

bool SelectionReader::fetchInto(const QByteArray& target, qint64 maxBytes, const Sink& sink)
{
    State& s = *m_state;
    const xcb_atom_t targetAtom = target == "TARGETS" ? s.targetsAtom : internAtom(s.c, target);
    if (targetAtom == XCB_ATOM_NONE) {
        return false;
    }
    // A change still queued from before this call also ends the fetch; stamp() takes such events
    // off the queue.
    const int changesBefore = s.changes;
    // Removes what an earlier fetch may have left, so that it cannot be taken for the new answer.
    xcb_delete_property(s.c, s.window, s.property);
    xcb_convert_selection(s.c, s.window, s.selection, targetAtom, s.property, XCB_CURRENT_TIME);
    xcb_flush(s.c);
    auto answer = s.waitFor(
        [&](const xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
                return false;
            }
            const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
            return notify->requestor == s.window && notify->selection == s.selection && notify->target == targetAtom;
        },
        true);
    if (!answer || s.changes != changesBefore) {
        return false;
    }
    // The owner answers with no property when it cannot supply the target.
    if (reinterpret_cast<const xcb_selection_notify_event_t*>(answer.get())->property == XCB_ATOM_NONE) {
        return false;
    }
    const std::optional<std::pair<xcb_atom_t, qint64>> first = s.takeProperty(maxBytes, sink);
    if (!first) {
        return false;
    }
    // An ordinary property has already gone to the sink whole.
    if (first->first != s.incr) {
        return true;
    }
    // Incremental transfer: deleting the property above asked the owner for the first chunk; each
    // chunk is taken (and deleted) when it is written, until an empty one ends it.
    xcb_flush(s.c);
    qint64 whole = 0;
    for (;;) {
        // The owner's writing of the INCR property itself also raised such an event, but before
        // its notification, so the first wait has already discarded it.
        auto written = s.waitFor(
            [&](const xcb_generic_event_t* event) {
                if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
                    return false;
                }
                const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                return notify->window == s.window && notify->atom == s.property
                       && notify->state == XCB_PROPERTY_NEW_VALUE;
            },
            true);
        if (!written) {
            return false;
        }
        // The limit applies to the sum of the chunks: with maxBytes 10 and a first chunk of 6, a
        // second of 6 fails against the remaining 4.
        const std::optional<std::pair<xcb_atom_t, qint64>> chunk = s.takeProperty(maxBytes - whole, sink);
        // Sends the deletion out now. The owner waits for it before writing the next chunk, so
        // left in the buffer it would keep both sides waiting.
        xcb_flush(s.c);
        if (!chunk) {
            return false;
        }
        if (chunk->second == 0) {
            return true;
        }
        whole += chunk->second;
    }
}

} // namespace KestrunePlatform

/*
 * Lists the displays and windows of an X11 screen and reads their pixels over one xcb connection.
 * The queries and captures first ask connection(), which hands out the kept Connection or builds a
 * new one once the old has broken, and then work on that object without holding the mutex.
 * content() and captureWindow() describe windows through WindowRequests. Both captures end in
 * getImage(), which copies through a shared segment or the protocol and converts to RGBA bytes. A
 * null reply stands for a failed request, and lostOr() tells a dead connection from a refusal.
 */
#include "platform/x11/X11ScreenServer.h"

#include "platform/memory/PageMapping.h"
#include "platform/x11/DisplayUuid.h"
#include "platform/x11/SharedSegment.h"
#include "platform/x11/XcbReply.h"
#include "platform/x11/XcbScreen.h"

#include <QFile>

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace KestrunePlatform {

namespace {


// The values index both atomNames and Connection::atoms, so a new atom goes at the same place in
// both lists and before atomCount, which is the arrays' size. A name left out of atomNames would
// leave a null pointer at its end for strlen to read.
enum AtomIndex {
    netClientList,
    netClientListStacking,
    netWmName,
    utf8String,
    netWmPid,
    netFrameExtents,
    netWmWindowType,
    netWmWindowTypeDesktop,
    netWmWindowTypeDock,
    netWmState,
    netWmStateHidden,
    netActiveWindow,
    edid,
    atomCount,
};

constexpr std::array<const char*, atomCount> atomNames = {
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_FRAME_EXTENTS",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_ACTIVE_WINDOW",
    "EDID",
};

ScreenError error(ScreenError::Kind kind, QString detail)
{
    return ScreenError{kind, std::move(detail)};
}

// A missing reply, an absent property (format 0) and data of another width all give an empty
// array, so callers test for emptiness alone. The bytes are copied and outlive the reply.
QByteArray propertyBytes(const xcb_get_property_reply_t* reply)
{
    if (reply == nullptr || reply->format != 8) {
        return {};
    }
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                      xcb_get_property_value_length(reply));
}

// xcb packs 32-bit items into four bytes each, unlike Xlib's longs, and gives the length in bytes:
// a value of 16 bytes yields 4 items. Window ids and atoms are read this way as well as cardinals.
std::vector<std::uint32_t> propertyCardinals(const xcb_get_property_reply_t* reply)
{
    if (reply == nullptr || reply->format != 32) {
        return {};
    }
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply) / 4);
}

} // namespace

// One connection together with what was learnt about its server while it was set up. The plain
// fields are filled before connection() publishes the object; afterwards only the mutable members
// change. Callers hold it by shared_ptr, so one that has been replaced stays open until its last
// user lets go.
struct X11ScreenServer::Connection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    std::array<xcb_atom_t, atomCount> atoms{};
    bool hasMonitors = false; // RandR 1.5
    bool hasSharedMemory = false;
    bool hasClientIds = false; // X-Resource 1.2
    // Set once the server refuses a segment: every later frame takes the protocol copy.
    mutable std::atomic<bool> sharedMemoryRefused{false};
    // Whether the root's children have off-screen storage, so that a covered window can still be
    // read.
    bool redirected = false;
    // The segment frames are copied through, kept from frame to frame so that its pages stay
    // mapped; one capture at a time uses it, a capture meanwhile takes a segment of its own.
    mutable std::mutex segmentMutex;
    mutable std::unique_ptr<SharedSegment> segment;

    // Members are destroyed only after this body has run, when the connection would already be
    // closed, so the segment has to be dropped by hand first.
    ~Connection()
    {
        segment.reset(); // detaches through the connection
        if (c != nullptr) {
            xcb_disconnect(c);
        }
    }

    xcb_window_t root() const { return screen->root; }
    xcb_atom_t atom(AtomIndex index) const { return atoms[index]; }
    bool broken() const { return xcb_connection_has_error(c) != 0; }

    // The length counts 32-bit units whatever the property's format: 1024 lets 4096 bytes through,
    // and a longer value is cut there. This only sends; the wait comes when property() redeems the
    // cookie.
    xcb_get_property_cookie_t requestProperty(xcb_window_t window, AtomIndex name, xcb_atom_t type,
                                              std::uint32_t longLength) const
    {
        return xcb_get_property(c, 0, window, atom(name), type, 0, longLength);
    }
    XcbReply<xcb_get_property_reply_t> property(xcb_get_property_cookie_t cookie) const
    {
        return XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
    }
    // None means that the root does not carry the property or that the request failed. An empty
    // list means that the property is there but names no windows, and content() then does not fall
    // back to rootClients().
    std::optional<std::vector<std::uint32_t>> windowList(AtomIndex name) const
    {
        const auto reply = property(requestProperty(root(), name, XCB_ATOM_WINDOW, 65536));
        if (!reply || reply->type == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        return propertyCardinals(reply.get());
    }
};

namespace {

bool hasExtension(xcb_connection_t* c, xcb_extension_t* extension)
{
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    return data != nullptr && data->present != 0;
}

// Whether a drawable of this depth holds 32-bit pixels with 8-bit channels at byte boundaries,
// red in bits 16-23, green in 8-15 and blue in 0-7: the layout of every TrueColor X server we
// know, and the only one the conversion below reads.
bool readableDepth(const xcb_setup_t* setup, const xcb_screen_t* screen, std::uint8_t depth)
{
    bool bitsPerPixelOk = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem != 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            bitsPerPixelOk = it.data->bits_per_pixel == 32;
        }
    }
    if (!bitsPerPixelOk) {
        return false;
    }
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem != 0; xcb_depth_next(&d)) {
        if (d.data->depth != depth) {
            continue;
        }
        // A drawable is known here by its depth alone, so the first TrueColor visual of that depth
        // stands for its channel order.
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem != 0; xcb_visualtype_next(&v)) {
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                return v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
            }
        }
    }
    return false;
}

// Z-format pixels of the server (32-bit words X/A, R, G, B from the most significant byte) to
// premultiplied RGBA bytes. A depth-24 drawable leaves its top byte undefined, so alpha is made
// opaque; a depth-32 drawable holds premultiplied alpha there, which is kept. One branch-free
// loop per case, so the compiler can vectorise it: this runs over every pixel of every frame.
template <bool bigEndian, bool keepAlpha>
void convertPixelsAs(const std::uint8_t* source, std::uint8_t* target, std::size_t pixelCount)
{
    for (std::size_t i = 0; i < pixelCount; ++i) {
        std::uint32_t v;
        // Copied rather than read through a cast pointer, since byte pointers promise no alignment
        // for a 32-bit word.
        std::memcpy(&v, source + i * 4, 4);
        if constexpr (bigEndian) {
            // The host is little-endian, so a word from a server that sends the most significant
            // byte first is turned round before its channels are picked.
            v = __builtin_bswap32(v);
        }
        // Stored little-endian, A<<24 | B<<16 | G<<8 | R is the byte sequence R, G, B, A.
        const std::uint32_t alpha = keepAlpha ? (v & 0xff000000u) : 0xff000000u;
        // The word 0x80402010 (A 80, R 40, G 20, B 10) becomes 0x80102040, which is stored as the
        // bytes 40 20 10 80. Without keepAlpha the last byte is ff.
        const std::uint32_t rgba = alpha | ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16);
        std::memcpy(target + i * 4, &rgba, 4);
    }
}

// Chooses the loop once for the whole image, so neither condition is tested per pixel.
void convertPixels(const std::uint8_t* source, std::uint8_t* target, std::size_t pixelCount, bool bigEndian,
                   bool keepAlpha)
{
    static_assert(std::endian::native == std::endian::little, "RGBA bytes are assembled as little-endian words");
    if (bigEndian) {
        keepAlpha ? convertPixelsAs<true, true>(source, target, pixelCount)
                  : convertPixelsAs<true, false>(source, target, pixelCount);
    } else {
        keepAlpha ? convertPixelsAs<false, true>(source, target, pixelCount)
                  : convertPixelsAs<false, false>(source, target, pixelCount);
    }
}

} // namespace

X11ScreenServer::X11ScreenServer(QByteArray displayName)
    : X11ScreenServer(std::move(displayName), Options{})
{
}

// Connects at once but drops the result: a display out of reach does not fail construction, and
// each later query tries again and reports the error itself.
X11ScreenServer::X11ScreenServer(QByteArray displayName, Options options)
    : m_displayName(std::move(displayName))
    , m_options(options)
{
    (void)connection();
}

X11ScreenServer::~X11ScreenServer() = default;

// Made on the first call, which is thread-safe for a static local, and kept until the process
// exits. All who use it share one connection, one kept segment and one Composite redirection.
std::shared_ptr<X11ScreenServer> X11ScreenServer::shared()
{
    static const std::shared_ptr<X11ScreenServer> server = std::make_shared<X11ScreenServer>();
    return server;
}

// The mutex is held through the whole setup, so callers on several threads cannot build two
// connections. It is free again on return, which lets captureWindow() go on to captureArea(). A
// failure leaves m_connection empty, so the next call starts over, and the half-made Connection
// closes itself on each early return.
std::expected<std::shared_ptr<X11ScreenServer::Connection>, ScreenError> X11ScreenServer::connection()
{
    const std::lock_guard lock(m_mutex);
    if (m_connection && !m_connection->broken()) {
        return m_connection;
    }
    m_connection.reset();

    auto made = std::make_shared<Connection>();
    int screenNumber = 0;
    made->c = xcb_connect(m_displayName.isEmpty() ? nullptr : m_displayName.constData(), &screenNumber);
    // xcb_connect gives back an object even when it fails, so its error state is tested and not
    // the pointer.
    if (made->broken()) {
        return std::unexpected(error(ScreenError::Kind::unreachable, QStringLiteral("the X display cannot be reached")));
    }
    xcb_connection_t* c = made->c;
    made->screen = xcbScreen(c, screenNumber);
    if (made->screen == nullptr) {
        return std::unexpected(error(ScreenError::Kind::unreachable, QStringLiteral("the X display has no such screen")));
    }

    // All names are sent before the first reply is read, so the atoms cost one round trip instead
    // of thirteen; the extension lookups below travel along with them. The zero argument has the
    // server create an atom that does not exist yet.
    std::array<xcb_intern_atom_cookie_t, atomCount> atomCookies{};
    for (std::size_t i = 0; i < atomCount; ++i) {
        atomCookies[i] = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(atomNames[i])), atomNames[i]);
    }
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_res_id);
    for (std::size_t i = 0; i < atomCount; ++i) {
        const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, atomCookies[i], nullptr));
        made->atoms[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    if (hasExtension(c, &xcb_randr_id)) {
        const XcbReply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        made->hasMonitors = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    if (hasExtension(c, &xcb_shm_id)) {
        const XcbReply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        made->hasSharedMemory = static_cast<bool>(version);
    }
    if (hasExtension(c, &xcb_res_id)) {
        const XcbReply<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
        made->hasClientIds = version && (version->server_major > 1 || version->server_minor >= 2);
    }
    if (hasExtension(c, &xcb_composite_id)) {
        const XcbReply<xcb_composite_query_version_reply_t> version(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // NameWindowPixmap needs 0.2.
        if (version && (version->major_version > 0 || version->minor_version >= 2)) {
            // With automatic redirection the server still paints the windows on the screen, while
            // each child of the root also gets storage of its own. The request is checked because
            // captureWindow() must read the screen instead when it is refused. The redirection
            // ends with this connection.
            const XcbReply<xcb_generic_error_t> failure(xcb_request_check(
                c, xcb_composite_redirect_subwindows_checked(c, made->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
            made->redirected = !failure;
        }
    }
    // A connection lost during the setup gives null replies, which look just like missing
    // extensions. Testing here keeps such an object from being published.
    if (made->broken()) {
        return std::unexpected(error(ScreenError::Kind::unreachable, QStringLiteral("the X display closed the connection")));
    }
    m_connection = made;
    return made;
}

bool X11ScreenServer::capturesCoveredWindows()
{
    const auto conn = connection();
    return conn && (*conn)->redirected;
}

// Tells how the next capture would start out: the answer turns false once getImage() has seen the
// server refuse a segment, and a new connection begins again without that mark.
bool X11ScreenServer::copiesThroughSharedMemory()
{
    const auto conn = connection();
    return conn && m_options.sharedMemory && (*conn)->hasSharedMemory && !(*conn)->sharedMemoryRefused.load();
}

namespace {

using Connection = X11ScreenServer::Connection;

QString atomName(const Connection& conn, xcb_atom_t atom)
{
    const XcbReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(conn.c, xcb_get_atom_name(conn.c, atom), nullptr));
    if (!reply) {
        return {};
    }
    return QString::fromLatin1(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

std::optional<QString> outputUuid(const Connection& conn, xcb_randr_output_t output)
{
    if (conn.atom(edid) == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    // 64 words: the 128-byte base block and one extension block.
    const XcbReply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
        conn.c, xcb_randr_get_output_property(conn.c, output, conn.atom(edid), XCB_ATOM_ANY, 0, 64, 0, 0), nullptr));
    if (!reply || reply->format != 8) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get()));
    return displayUuidFromEdid(QByteArray(data, xcb_randr_get_output_property_data_length(reply.get())));
}

// The result holds at least one display, because a missing extension, a failed request and an
// empty monitor list all end in the entry for the whole screen. Each monitor costs further round
// trips for its name and its EDID.
QList<ScreenDisplay> listDisplays(const Connection& conn)
{
    QList<ScreenDisplay> displays;
    if (conn.hasMonitors) {
        const XcbReply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(conn.c, xcb_randr_get_monitors(conn.c, conn.root(), 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem != 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* monitor = it.data;
                ScreenDisplay display;
                display.name = atomName(conn, monitor->name);
                display.frame = QRect(monitor->x, monitor->y, monitor->width, monitor->height);
                const int outputCount = xcb_randr_monitor_info_outputs_length(monitor);
                if (outputCount > 0) {
                    // A monitor can span several outputs; the first one gives both the id and the
                    // uuid, so the two belong together. A monitor without outputs takes its name
                    // atom as id and has no uuid.
                    const xcb_randr_output_t output = xcb_randr_monitor_info_outputs(monitor)[0];
                    display.id = output;
                    display.uuid = outputUuid(conn, output);
                } else {
                    display.id = monitor->name;
                }
                displays.append(display);
            }
        }
    }
    if (displays.isEmpty()) {
        // Without RandR monitors the whole screen is the one display.
        displays.append(ScreenDisplay{0, QStringLiteral("screen"),
                                      QRect(0, 0, conn.screen->width_in_pixels, conn.screen->height_in_pixels),
                                      std::nullopt});
    }
    return displays;
}

// The kernel ends the name with a newline, which trimmed() removes, and cuts it to 15 characters.
// A process that has ended gives an empty string.
QString processName(std::int32_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

// Many clients never set _NET_WM_PID (plain Xlib and Xt programs, some Java and Wine windows), so
// the server is asked which process owns the window's client. It knows only for a client on this
// host: a remote client has no process here.
std::optional<xcb_res_query_client_ids_cookie_t> requestOwner(const Connection& conn, xcb_window_t w)
{
    if (!conn.hasClientIds) {
        return std::nullopt;
    }
    xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(conn.c, 1, &spec);
}

// Must be called for each cookie that requestOwner() gave, so that its reply is taken off the
// connection. Zero, or a value above 2147483647 that the signed result cannot hold, is passed
// over.
std::optional<std::int32_t> ownerPid(const Connection& conn,
                                     std::optional<xcb_res_query_client_ids_cookie_t> cookie)
{
    if (!cookie) {
        return std::nullopt;
    }
    const XcbReply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(conn.c, *cookie, nullptr));
    if (!reply) {
        return std::nullopt;
    }
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0
            && xcb_res_client_id_value_value_length(it.data) >= 1) {
            const std::uint32_t pid = xcb_res_client_id_value_value(it.data)[0];
            if (pid > 0 && pid <= std::uint32_t(std::numeric_limits<std::int32_t>::max())) {
                return std::int32_t(pid);
            }
        }
    }
    return std::nullopt;
}

// The requests describing one client window, sent together and answered together so that a long
// window list costs one round trip.
struct WindowRequests {
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t netName;
    xcb_get_property_cookie_t name;
    xcb_get_property_cookie_t pid;
    std::optional<xcb_res_query_client_ids_cookie_t> owner;
    xcb_get_property_cookie_t wmClass;
    xcb_get_property_cookie_t extents;
    xcb_get_property_cookie_t type;
    xcb_get_property_cookie_t state;

    // Construction only sends the requests, and answer() waits for the replies. Build the objects
    // for a whole list before asking the first for its answer, or each window costs a round trip
    // of its own. A cookie can be redeemed once, so answer() is called once per object.
    WindowRequests(const Connection& conn, xcb_window_t w)
        : window(w)
        , attributes(xcb_get_window_attributes(conn.c, w))
        , geometry(xcb_get_geometry(conn.c, w))
        , origin(xcb_translate_coordinates(conn.c, w, conn.root(), 0, 0))
        , netName(conn.requestProperty(w, netWmName, conn.atom(utf8String), 1024))
        , name(xcb_get_property(conn.c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024))
        , pid(conn.requestProperty(w, netWmPid, XCB_ATOM_CARDINAL, 1))
        , owner(requestOwner(conn, w))
        , wmClass(xcb_get_property(conn.c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256))
        , extents(conn.requestProperty(w, netFrameExtents, XCB_ATOM_CARDINAL, 4))
        , type(conn.requestProperty(w, netWmWindowType, XCB_ATOM_ATOM, 32))
        , state(conn.requestProperty(w, netWmState, XCB_ATOM_ATOM, 32))
    {
    }

    // The window as listed; none when it is gone, not mapped on screen or hidden (minimised).
    std::optional<ScreenWindow> answer(const Connection& conn) const
    {
        // Every reply is collected before the first early return, since one left unread would stay
        // queued in the connection until it closes.
        const XcbReply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(conn.c, attributes, nullptr));
        const XcbReply<xcb_get_geometry_reply_t> geom(xcb_get_geometry_reply(conn.c, geometry, nullptr));
        const XcbReply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(conn.c, origin, nullptr));
        const auto netNameReply = conn.property(netName);
        const auto nameReply = conn.property(name);
        const auto pidReply = conn.property(pid);
        const auto serverPid = ownerPid(conn, owner);
        const auto classReply = conn.property(wmClass);
        const auto extentsReply = conn.property(extents);
        const auto typeReply = conn.property(type);
        const auto stateReply = conn.property(state);
        // Viewable means that all ancestors are mapped too, so a window whose frame has been
        // unmapped is left out. The first three replies are needed to place the window; the
        // property replies below may be null and then count as empty.
        if (!attrs || !geom || !position || attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
            return std::nullopt;
        }
        for (const std::uint32_t s : propertyCardinals(stateReply.get())) {
            if (s == conn.atom(netWmStateHidden)) {
                return std::nullopt;
            }
        }

        ScreenWindow out;
        out.id = window;
        const QByteArray utf8Title = propertyBytes(netNameReply.get());
        out.title = !utf8Title.isEmpty() ? QString::fromUtf8(utf8Title) : QString::fromLatin1(propertyBytes(nameReply.get()));
        // The server's answer is used only when the window itself names no process.
        if (const auto pids = propertyCardinals(pidReply.get()); !pids.empty()) {
            out.pid = std::int32_t(pids.front());
        } else {
            out.pid = serverPid;
        }
        // WM_CLASS holds the instance name and the class name, each ending in a zero byte.
        const QList<QByteArray> classParts = propertyBytes(classReply.get()).split('\0');
        // The value "xterm\0XTerm\0" splits into "xterm", "XTerm" and an empty part, so index 1 is
        // the class name. When that is missing, the name of the process stands in, if one is
        // known.
        if (classParts.size() >= 2 && !classParts[1].isEmpty()) {
            out.appName = QString::fromLocal8Bit(classParts[1]);
        } else if (out.pid) {
            out.appName = processName(*out.pid);
        }
        std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
        if (const auto e = propertyCardinals(extentsReply.get()); e.size() == 4) {
            left = e[0];
            right = e[1];
            top = e[2];
            bottom = e[3];
        }
        // The extents come as left, right, top, bottom and widen the client area to the frame. A
        // 400x300 client at (105, 130) with extents 5, 5, 30, 5 gives a frame at (100, 100) of
        // 410x335. With no extents the frame is the client area itself.
        out.frame = QRect(position->dst_x - int(left), position->dst_y - int(top), geom->width + int(left + right),
                          geom->height + int(top + bottom));
        // A window may list several types; the first that is desktop or dock decides, and with
        // neither the layer keeps its default.
        for (const std::uint32_t t : propertyCardinals(typeReply.get())) {
            if (t == conn.atom(netWmWindowTypeDesktop)) {
                out.layer = ScreenWindow::Layer::desktop;
                break;
            }
            if (t == conn.atom(netWmWindowTypeDock)) {
                out.layer = ScreenWindow::Layer::dock;
                break;
            }
        }
        return out;
    }
};

// Without a window manager: the root window's mapped children that are not override-redirect
// (menus and tooltips), bottom to top.
std::optional<std::vector<std::uint32_t>> rootClients(const Connection& conn)
{
    const XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, conn.root()), nullptr));
    if (!tree) {
        return std::nullopt;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // The attributes of all children are requested before any is read, so their number does not
    // add round trips.
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        cookies.push_back(xcb_get_window_attributes(conn.c, children[i]));
    }
    std::vector<std::uint32_t> clients;
    for (int i = 0; i < count; ++i) {
        const XcbReply<xcb_get_window_attributes_reply_t> attrs(
            xcb_get_window_attributes_reply(conn.c, cookies[std::size_t(i)], nullptr));
        // InputOnly windows have no pixels to show, so they are left out as well.
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->override_redirect == 0
            && attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            clients.push_back(children[i]);
        }
    }
    return clients;
}

// For use after a null reply: the same failure is reported as unreachable when the connection has
// died, and as the caller's own error when the server merely refused.
ScreenError lostOr(const Connection& conn, ScreenError otherwise)
{
    if (conn.broken()) {
        return error(ScreenError::Kind::unreachable, QStringLiteral("the X display closed the connection"));
    }
    return otherwise;
}

// The pixels of `area` (in the drawable's coordinates) of a drawable of the given depth.
std::expected<ScreenImage, ScreenError> getImage(const Connection& conn, bool sharedMemory, xcb_drawable_t drawable,
                                                 const QRect& area, std::uint8_t depth)
{
    const xcb_setup_t* setup = xcb_get_setup(conn.c);
    if (!readableDepth(setup, conn.screen, depth)) {
        return std::unexpected(error(ScreenError::Kind::captureFailed,
                                     QStringLiteral("pixels of depth %1 have a layout we cannot read").arg(depth)));
    }
    // The request carries signed 16-bit positions and 16-bit sizes, so larger sides are refused
    // before the casts below could cut them. An area wholly off the screen arrives here empty
    // after the clipping in captureArea() and ends as an error, not as an empty image.
    if (area.isEmpty() || area.width() > 0x7fff || area.height() > 0x7fff) {
        return std::unexpected(error(ScreenError::Kind::captureFailed, QStringLiteral("nothing to capture in that area")));
    }
    // Multiplied as size_t: the largest area let through, 32767x32767, takes 4294705156 bytes,
    // more than an int can hold.
    const std::size_t pixelCount = std::size_t(area.width()) * std::size_t(area.height());
    const std::size_t byteCount = pixelCount * 4;
    const bool bigEndian = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const bool keepAlpha = depth == 32;

    ScreenImage image;
    image.width = area.width();
    image.height = area.height();
    image.pixels.resize(qsizetype(byteCount));
    // New to the process every time (large blocks are mapped for each allocation and given back
    // when freed): faulted in a page at a time, a 1000x800 area cost 12-19 ms on a virtual
    // machine against under 1 ms to convert; mapped in one call, 2-3 ms.
    KestrunePlatform::mapBeforeWriting(image.pixels.data(), byteCount, std::size_t(2) << 20);
    auto* target = reinterpret_cast<std::uint8_t*>(image.pixels.data());

    if (sharedMemory && conn.hasSharedMemory && !conn.sharedMemoryRefused.load()) {
        // A second capture does not wait for the first. The lock is held until the pixels are
        // converted, because they lie in the kept segment until then and another copy would
        // overwrite them.
        std::unique_lock lock(conn.segmentMutex, std::try_to_lock);
        std::unique_ptr<SharedSegment> own;
        const SharedSegment* segment = nullptr;
        if (lock.owns_lock()) {
            // The kept segment is replaced only when it is absent, unattached or too small. After
            // a 1000x800 frame of 3200000 bytes, smaller frames reuse it. The old one is released
            // before the new one is made, so the two do not take memory together.
            if (!conn.segment || !conn.segment->attached() || conn.segment->size() < byteCount) {
                conn.segment.reset();
                conn.segment = std::make_unique<SharedSegment>(conn.c, byteCount);
            }
            segment = conn.segment.get();
        } else {
            own = std::make_unique<SharedSegment>(conn.c, byteCount);
            segment = own.get();
        }
        if (segment->attached()) {
            const XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                conn.c,
                xcb_shm_get_image(conn.c, drawable, std::int16_t(area.x()), std::int16_t(area.y()),
                                  std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment->segment(), 0),
                nullptr));
            // A short copy would leave part of an earlier frame in the segment, so the size is
            // checked before anything is read. A refusal at this point is final for the capture
            // and is not tried again through the protocol.
            if (!reply || reply->size < byteCount) {
                return std::unexpected(lostOr(conn, error(ScreenError::Kind::captureFailed,
                                                          QStringLiteral("the X server refused to copy the pixels"))));
            }
            // Rows of 32-bit pixels already fill whole words, so no padding lies between them and
            // the image converts as one run.
            convertPixels(segment->data(), target, pixelCount, bigEndian, keepAlpha);
            return image;
        }
        // When the segment failed for another reason, only this frame takes the protocol copy and
        // the next one tries a segment again.
        if (segment->refusedByServer()) {
            // A remote display or another IPC namespace: the protocol copy serves from now on.
            conn.sharedMemoryRefused.store(true);
        }
    }

    // Here the pixels travel inside the reply itself, so this path needs no memory in common with
    // the server. The mask ~0u asks for all bit planes.
    const XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        conn.c,
        xcb_get_image(conn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(area.x()), std::int16_t(area.y()),
                      std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u),
        nullptr));
    if (!reply || std::size_t(xcb_get_image_data_length(reply.get())) < byteCount) {
        return std::unexpected(
            lostOr(conn, error(ScreenError::Kind::captureFailed, QStringLiteral("the X server refused to copy the pixels"))));
    }
    convertPixels(xcb_get_image_data(reply.get()), target, pixelCount, bigEndian, keepAlpha);
    return image;
}

// The child of the root window that holds `window` (its window-manager frame, or the window itself).
std::optional<xcb_window_t> topLevel(const Connection& conn, xcb_window_t window)
{
    // Climbs one parent per round trip: for a client inside a frame, the second step finds the
    // root as parent and returns the frame. The limit of 32 levels keeps the loop finite while
    // windows are being reparented.
    for (int depth = 0; depth < 32; ++depth) {
        const XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, window), nullptr));
        if (!tree) {
            return std::nullopt;
        }
        // Only the root has no parent, so a call for the root returns the root itself.
        if (tree->parent == conn.root() || tree->parent == XCB_WINDOW_NONE) {
            return window;
        }
        window = tree->parent;
    }
    return std::nullopt;
}

} // namespace

std::expected<ScreenContent, ScreenError> X11ScreenServer::content()
{
    const auto made = connection();
    if (!made) {
        return std::unexpected(made.error());
    }
    const Connection& conn = **made;

    ScreenContent content;
    content.displays = listDisplays(conn);

    std::vector<std::uint32_t> clients;
    // The window manager's list is preferred. Its stacking order is a separate property running
    // bottom to top, hence the reversal; when it is absent the order stays empty. The fallback
    // list is already in stacking order and serves for both.
    if (auto list = conn.windowList(netClientList)) {
        clients = std::move(*list);
        if (auto stacking = conn.windowList(netClientListStacking)) {
            content.stackingFrontToBack = QList<std::uint32_t>(stacking->rbegin(), stacking->rend());
        }
    } else if (auto children = rootClients(conn)) {
        clients = std::move(*children);
        content.stackingFrontToBack = QList<std::uint32_t>(clients.rbegin(), clients.rend());
    }

    std::vector<WindowRequests> requests;
    requests.reserve(clients.size());
    for (const std::uint32_t window : clients) {
        requests.emplace_back(conn, window);
    }
    // A window that went away or is hidden is skipped without an error. Its id may still stand in
    // stackingFrontToBack, so an id there need not have an entry in windows.
    for (const WindowRequests& request : requests) {
        if (auto window = request.answer(conn)) {
            content.windows.append(std::move(*window));
        }
    }
    // Once the connection is lost the remaining windows look as if they were gone; without this
    // test a cut-off list would be returned as a success.
    if (conn.broken()) {
        return std::unexpected(lostOr(conn, {}));
    }
    return content;
}

std::expected<std::optional<std::uint32_t>, ScreenError> X11ScreenServer::activeWindow()
{
    const auto made = connection();
    if (!made) {
        return std::unexpected(made.error());
    }
    const Connection& conn = **made;
    // A property that exists but holds no window means that nothing is active, and that is the
    // answer. Only an absent property or a failed request leads on to the input focus.
    const auto reply = conn.property(conn.requestProperty(conn.root(), netActiveWindow, XCB_ATOM_WINDOW, 1));
    if (reply && reply->type != XCB_ATOM_NONE) {
        const auto ids = propertyCardinals(reply.get());
        if (ids.empty() || ids.front() == XCB_WINDOW_NONE) {
            return std::optional<std::uint32_t>();
        }
        return std::optional<std::uint32_t>(ids.front());
    }
    // No window manager: the window holding the input focus.
    const XcbReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(conn.c, xcb_get_input_focus(conn.c), nullptr));
    if (!focus) {
        return std::unexpected(lostOr(conn, error(ScreenError::Kind::captureFailed, QStringLiteral("no input focus"))));
    }
    // None and PointerRoot are special focus values, not window ids, and focus on the root belongs
    // to no client. These give an empty optional, which is a success and not an error.
    if (focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == conn.root()) {
        return std::optional<std::uint32_t>();
    }
    return std::optional<std::uint32_t>(focus->focus);
}

std::expected<ScreenImage, ScreenError> X11ScreenServer::captureArea(const QRect& area)
{
    const auto made = connection();
    if (!made) {
        return std::unexpected(made.error());
    }
    const Connection& conn = **made;
    // The server rejects a request that reaches past the screen, so the area is clipped first and
    // the image can be smaller than asked for. On a 1920x1080 screen, 200x200 at (1800, 1000)
    // gives 120x80.
    const QRect screen(0, 0, conn.screen->width_in_pixels, conn.screen->height_in_pixels);
    return getImage(conn, m_options.sharedMemory, conn.root(), area.intersected(screen), conn.screen->root_depth);
}

// Reads the window from the off-screen storage of its top-level, so windows lying over it do not
// show. The window can vanish between any two steps; each failed step up to the naming of the
// pixmap is therefore reported as windowGone, or as unreachable when the connection is lost.
std::expected<ScreenImage, ScreenError> X11ScreenServer::captureWindow(std::uint32_t window)
{
    const auto made = connection();
    if (!made) {
        return std::unexpected(made.error());
    }
    const Connection& conn = **made;
    const auto gone = [&] {
        return std::unexpected(
            lostOr(conn, error(ScreenError::Kind::windowGone, QStringLiteral("window 0x%1 is not on screen").arg(window, 0, 16))));
    };

    const auto listed = WindowRequests(conn, window).answer(conn);
    if (!listed) {
        return gone();
    }
    // On this path other windows covering the frame appear in the image, and parts beyond the
    // screen's edge are missing.
    if (!conn.redirected) {
        // Without Composite only what the screen shows can be read.
        return captureArea(listed->frame);
    }
    // Redirection applies to the root's children, so the storage belongs to the window-manager
    // frame and not to the client window inside it.
    const auto top = topLevel(conn, window);
    if (!top) {
        return gone();
    }
    const XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn.c, xcb_get_geometry(conn.c, *top), nullptr));
    if (!geometry) {
        return gone();
    }
    // The top-level's contents start inside its border.
    const QPoint inside(geometry->x + geometry->border_width, geometry->y + geometry->border_width);
    const QRect area = listed->frame.intersected(QRect(inside, QSize(geometry->width, geometry->height))).translated(-inside);

    const xcb_pixmap_t pixmap = xcb_generate_id(conn.c);
    // The name keeps this storage alive even if the window is resized or unmapped during the copy.
    // The request is checked, so a failure shows before any pixels are asked for, and there is
    // then no pixmap to free.
    const XcbReply<xcb_generic_error_t> failure(
        xcb_request_check(conn.c, xcb_composite_name_window_pixmap_checked(conn.c, *top, pixmap)));
    if (failure) {
        return gone();
    }
    auto image = getImage(conn, m_options.sharedMemory, pixmap, area, geometry->depth);
    // Freed whether or not the copy succeeded, as the server would otherwise hold the storage
    // until the connection closes. The flush is needed because no reply is awaited afterwards that
    // would push the request out.
    xcb_free_pixmap(conn.c, pixmap);
    xcb_flush(conn.c);
    return image;
}

} // namespace KestrunePlatform

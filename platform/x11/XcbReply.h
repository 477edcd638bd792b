#pragma once

#include <xcb/xcb.h>

#include <QByteArrayView>

#include <cstdlib>
#include <memory>

namespace KestrunePlatform {

// xcb hands out replies, errors and events allocated with malloc; their holder frees them.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

template <typename T>
XcbReply<T> xcbOwn(T* reply)
{
    return XcbReply<T>(reply);
}

// The atom of a name, asked for and waited on; XCB_ATOM_NONE when the server did not answer, or,
// with onlyIfExists, when nobody has interned the name yet.
inline xcb_atom_t internAtom(xcb_connection_t* c, QByteArrayView name, bool onlyIfExists = false)
{
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, onlyIfExists ? 1 : 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

} // namespace KestrunePlatform

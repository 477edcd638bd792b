/*
 * Scales rectangles given in device-independent pixels to native ones, clamps them to the
 * protocol's 16-bit fields and sends them in one SHAPE request, over Qt's own connection, as the
 * window's input region.
 */
#include "platform/x11/WindowInputRegion.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace KestrunePlatform::WindowInputRegion {
namespace {

bool hasShape(xcb_connection_t* connection)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shape_id);
    return extension != nullptr && extension->present != 0;
}

// A value beyond the 16-bit range is pinned to its end instead of wrapping: 40000 becomes 32767.
qint16 clampedCoordinate(double value)
{
    return qint16(std::clamp(std::lround(value), long(std::numeric_limits<qint16>::min()),
                             long(std::numeric_limits<qint16>::max())));
}

quint16 clampedLength(double value)
{
    return quint16(std::clamp(std::lround(value), 0L, long(std::numeric_limits<quint16>::max())));
}

} // namespace

bool set(QWindow* window, const QList<QRect>& rectangles)
{
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    // The handle is tested before winId() is reached, because winId() would create the native
    // window as a side effect.
    if (connection == nullptr || window == nullptr || window->handle() == nullptr || !hasShape(connection)) {
        return false;
    }
    const double ratio = window->devicePixelRatio();
    std::vector<xcb_rectangle_t> native;
    native.reserve(std::size_t(rectangles.size()));
    for (const QRect& r : rectangles) {
        native.push_back({clampedCoordinate(r.x() * ratio), clampedCoordinate(r.y() * ratio),
                          clampedLength(r.width() * ratio), clampedLength(r.height() * ratio)});
    }
    // SO_SET replaces the region of an earlier call, so rectangles do not add up from call to
    // call.
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         xcb_window_t(window->winId()), 0, 0, quint32(native.size()), native.data());
    xcb_flush(connection);
    return true;
}

} // namespace KestrunePlatform::WindowInputRegion

#pragma once
// What the test display shows in a rectangle of the root window, read straight from the X server.
#include "platform/x11/X11ScreenServer.h"

#include <QImage>
#include <QRect>

namespace KestruneTest {

inline QImage screenAt(const QRect& area)
{
    const auto grabbed = KestrunePlatform::X11ScreenServer::shared()->captureArea(area);
    if (!grabbed) {
        return {};
    }
    return QImage(reinterpret_cast<const uchar*>(grabbed->pixels.constData()), grabbed->width, grabbed->height,
                  grabbed->width * 4, QImage::Format_RGBA8888_Premultiplied)
        .convertToFormat(QImage::Format_RGB32);
}

} // namespace KestruneTest

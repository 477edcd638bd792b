#pragma once

#include <QList>
#include <QRect>

class QWindow;

namespace KestrunePlatform {

// Which part of a window takes the pointer. A window's drawn shape and its input shape are apart
// on X11: a window may draw a soft shadow around its content and still let presses on that shadow
// through to the windows below.
namespace WindowInputRegion {

// Sets the window's input region to the rectangles (in the window's device-independent pixels); an
// empty list takes no input at all. False when the window is not an X11 window yet or the server
// has no SHAPE extension.
bool set(QWindow* window, const QList<QRect>& rectangles);

} // namespace WindowInputRegion
} // namespace KestrunePlatform

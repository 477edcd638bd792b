#pragma once

#include <QString>
#include <QtGlobal>

namespace KestrunePlatform {

// The character an X11 key symbol types ("plus" → "+", "B" → "B"), or an empty string for a symbol
// that types nothing (function keys, modifiers, 0). In-window shortcuts compare this in place of
// QKeyEvent::text(), which under Ctrl is a control character, and in place of Qt's key code, which
// depends on the keyboard layout.
QString keySymbolText(quint32 keysym);

} // namespace KestrunePlatform

#include "platform/hotkeys/KeySymbolText.h"

#include <xkbcommon/xkbcommon.h>

namespace KestrunePlatform {

QString keySymbolText(quint32 keysym)
{
    if (keysym == 0) {
        return {};
    }
    const char32_t code = xkb_keysym_to_utf32(keysym);
    // Control characters (Return, Escape, Delete…) are keys, not text.
    if (code < 0x20 || code == 0x7f) {
        return {};
    }
    return QString::fromUcs4(&code, 1);
}

} // namespace KestrunePlatform

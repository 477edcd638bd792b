#pragma once

#include <string_view>

// The environment of the decoding process (kestrune-decoder): the application passes it only the
// variables Qt's image side, fontconfig and the sanitizers read, and the decoder drops anything
// else before it reads a byte. The session's addresses (the display, the session bus, the runtime
// folder) and the user's folders stay out, so a decoder taken over by its file learns nothing of
// where to reach the user.
namespace Kestrune::DecoderEnvironment {

// Whether the variable of this name reaches the decoder.
inline bool passes(std::string_view name)
{
    constexpr std::string_view exact[] = {
        "QT_PLUGIN_PATH", // the image plug-ins of a Qt outside the system's
        "LD_LIBRARY_PATH", // and its libraries, read by the loader as the process starts
        "FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT", // which fonts text in an SVG finds
        "LANG", "LANGUAGE", "LC_ALL", // the text codec Qt reads names through
        "KESTRUNE_DECODER_REPORT", // whether it tells standard error how it is confined
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS",
#endif
    };
    for (const std::string_view known : exact) {
        if (name == known) {
            return true;
        }
    }
    return name.starts_with("LC_");
}

} // namespace Kestrune::DecoderEnvironment

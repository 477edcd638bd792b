#pragma once

namespace Kestrune {

// The entry point: checks that an X11 display is there, starts the application and runs its
// event loop.
namespace KestruneApp {

int run(int argc, char** argv);

// Registers the fonts of the resource folder "Fonts" for this process; effective once.
void registerBundledFonts();

} // namespace KestruneApp
} // namespace Kestrune

#pragma once

namespace Kestrune {

// Connects the subsystems that meet only through seams: the shell's dispatcher to the overlay
// and the direct captures, the overlay's router to the deliveries, each delivery to its corner
// card, and the content-scan queue to the detection engine. Called once at start-up, on the
// main thread.
void installSubsystemWiring();

} // namespace Kestrune

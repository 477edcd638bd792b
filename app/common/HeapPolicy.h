#pragma once

namespace Kestrune::HeapPolicy {

// A tray tool lives for days and works in bursts: a capture, its encodings and its content scan
// free tens of megabytes across several threads. glibc keeps such memory by default (one arena per
// thread, large blocks kept in the arenas once freed), so the resident size grew with every
// capture though little stayed in use. Called once at start-up, before any thread starts: at most
// two arenas, and blocks of 256 KiB or more (images, the recogniser's buffers) mapped on their own
// and given back to the system as they are freed.
void keepHeapSmall();

// Gives the free memory of every arena back to the system, after a burst of work.
void returnFreeMemory();

} // namespace Kestrune::HeapPolicy

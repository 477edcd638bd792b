#pragma once

// What the decoding process (kestrune-decoder) may hold of the kernel's own memory, which no
// memory limit counts: its tasks (each a kernel stack and its records) and its descriptors (a
// pipe's buffers among them). Both are set as limits it cannot raise before it reads a request.
namespace Kestrune::DecoderLimits {

// Threads, the first among them: the decoders' own (Qt's image pool, libheif's tiles and its HEVC
// decoder's worker) stay far below it on any machine, since the decoder caps the pool it sizes by
// the processor count.
inline constexpr int tasks = 64;
// The pool's cap (Qt's image conversions and scaling).
inline constexpr int pooledThreads = 16;

// Descriptors: its socket, the standard streams, a file or memory file a request hands it, the
// answer memory, and what the libraries hold while they read.
inline constexpr int descriptors = 64;

} // namespace Kestrune::DecoderLimits

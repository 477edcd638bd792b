#pragma once

#include <cstddef>

namespace KestrunePlatform {

// Asks the kernel to map a large buffer that is about to be written front to back in one call, on
// huge pages where the system allows them, instead of faulting it in a page at a time as it is
// written (on a virtual machine that costs many times the writing itself). Buffers smaller than
// `worthItFrom` are left alone. Only a hint: where the system declines, the pages fault in as
// they are written.
void mapBeforeWriting(void* data, std::size_t bytes, std::size_t worthItFrom);

} // namespace KestrunePlatform

/*
 * Shrinks a buffer to the whole pages inside it and gives the kernel up to two pieces of advice on
 * that range, ignoring their results because either may be refused.
 */
#include "platform/memory/PageMapping.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace KestrunePlatform {

void mapBeforeWriting(void* data, std::size_t bytes, std::size_t worthItFrom)
{
#if defined(__linux__)
    const long page = sysconf(_SC_PAGESIZE);
    if (bytes < worthItFrom || page <= 0) {
        return;
    }
    // Only the whole pages inside the buffer: its neighbours are none of our business.
    const auto mask = ~(static_cast<std::uintptr_t>(page) - 1);
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    // With 4096-byte pages, 10000 bytes at address 5000 give begin 8192 and end 12288, so one page
    // is advised.
    const std::uintptr_t begin = (first + static_cast<std::uintptr_t>(page) - 1) & mask;
    const std::uintptr_t end = (first + bytes) & mask;
    if (end <= begin) {
        return;
    }
#if defined(MADV_HUGEPAGE)
    // Comes before populating, since the page size is settled when memory is mapped.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE); // kernels before 5.14 refuse it
#endif
#else
    (void)data;
    (void)bytes;
    (void)worthItFrom;
#endif
}

} // namespace KestrunePlatform

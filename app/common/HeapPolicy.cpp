#include "app/common/HeapPolicy.h"

#include <malloc.h>

namespace Kestrune::HeapPolicy {

void keepHeapSmall()
{
    mallopt(M_ARENA_MAX, 2);
    // A fixed threshold also stops glibc from raising it to the largest block freed so far.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void returnFreeMemory()
{
    malloc_trim(0);
}

} // namespace Kestrune::HeapPolicy

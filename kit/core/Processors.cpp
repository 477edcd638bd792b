/*
 * Counts the processors in the affinity mask and falls back to the hardware's count when the mask
 * cannot be read.
 */
#include "kit/core/Processors.h"

#include <sched.h>

#include <thread>

namespace KestruneKit {

int activeProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return count;
        }
    }
    const unsigned fallback = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the number is unknown.
    return fallback > 0 ? static_cast<int>(fallback) : 1;
}

} // namespace KestruneKit

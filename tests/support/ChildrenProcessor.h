#pragma once

#include <sys/resource.h>

namespace KestruneTest {

// The processor time of this process's children that have ended and been collected, in seconds:
// what a child was charged, which a loaded machine does not stretch as it stretches the clock.
inline double collectedChildrenProcessor()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace KestruneTest

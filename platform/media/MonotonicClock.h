#pragma once

#include "platform/media/MediaTime.h"

#include <time.h>

namespace KestrunePlatform {

// The one clock that stamps screen pictures and sound alike (CLOCK_MONOTONIC, in nanoseconds),
// so the lanes of a recording line up whatever thread took them.
namespace MonotonicClock {

constexpr qint32 timescale = 1'000'000'000;

inline MediaTime now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return MediaTime::make(qint64(ts.tv_sec) * timescale + ts.tv_nsec, timescale);
}

} // namespace MonotonicClock
} // namespace KestrunePlatform

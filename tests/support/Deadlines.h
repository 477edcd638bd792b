#pragma once
// How long tests wait for an event before they call it missing. Sanitizer builds run several times
// slower, so their waits stretch by one factor, KESTRUNE_TEST_TIME_SCALE (the test main sets it
// from the build; the environment may set it too); 1 otherwise. Waits that let time pass on
// purpose (to see that nothing happens) are not stretched.
#include <QtGlobal>

#include <algorithm>

namespace KestruneTest {

inline int timeScale()
{
    static const int scale = std::max(1, qEnvironmentVariableIntValue("KESTRUNE_TEST_TIME_SCALE"));
    return scale;
}

// A deadline of `milliseconds` in a normal build, stretched by the scale.
inline int deadline(int milliseconds)
{
    return milliseconds * timeScale();
}

} // namespace KestruneTest

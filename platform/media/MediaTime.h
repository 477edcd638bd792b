#pragma once

#include <QtGlobal>

#include <compare>

namespace KestrunePlatform {

// A rational time, value / timescale seconds, as media stamps carry it. A time with a timescale
// of 0 or below, or made invalid on purpose, is not numeric: it compares unordered with every
// time and has NaN seconds.
struct MediaTime {
    qint64 value = 0;
    qint32 timescale = 0;

    static constexpr MediaTime make(qint64 value, qint32 timescale) { return {value, timescale}; }
    static constexpr MediaTime invalid() { return {}; }
    // The nearest time in the timescale, halves away from zero; invalid for a non-finite number.
    static MediaTime fromSeconds(double seconds, qint32 timescale);

    constexpr bool isNumeric() const { return timescale > 0; }
    double seconds() const;

    // The same time in another timescale, rounded half away from zero; invalid on overflow.
    MediaTime convertScale(qint32 newTimescale) const;

    // Sums and differences in a common timescale (the least common multiple when it fits, else
    // the larger of the two); invalid when either side is not numeric or the result overflows.
    friend MediaTime operator+(MediaTime a, MediaTime b);
    friend MediaTime operator-(MediaTime a, MediaTime b);

    // Exact comparison across timescales.
    friend std::partial_ordering operator<=>(MediaTime a, MediaTime b);
    friend bool operator==(MediaTime a, MediaTime b) { return (a <=> b) == 0; }
};

} // namespace KestrunePlatform

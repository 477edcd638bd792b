/*
 * Does arithmetic on rational times with integers, using floating point only to convert from and
 * to seconds. Sums and differences first bring both sides to one timescale through convertScale,
 * which rounds by way of a 128-bit product. Comparison multiplies crosswise instead, so it never
 * rounds. A result that does not fit becomes an invalid time rather than a wrapped number, and an
 * invalid operand makes the result invalid too.
 */
#include "platform/media/MediaTime.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace KestrunePlatform {
namespace {

// Wide enough for a 64-bit value times a 32-bit timescale.
__extension__ using Int128 = __int128;

constexpr qint64 int64Max = std::numeric_limits<qint64>::max();
constexpr qint64 int64Min = std::numeric_limits<qint64>::min();

// value * to / from, rounded half away from zero; invalid (none) when it leaves 64 bits.
bool rescale(qint64 value, qint64 from, qint64 to, qint64& out)
{
    const Int128 product = static_cast<Int128>(value) * to;
    Int128 quotient = product / from;
    const Int128 remainder = product % from;
    // Division cuts toward zero and the remainder takes the product's sign, so half or more moves
    // one step outward: 1/2 in timescale 1 becomes 1, and -1/2 becomes -1. This relies on `from`
    // being positive.
    if (remainder != 0 && (remainder < 0 ? -remainder : remainder) * 2 >= from) {
        quotient += product < 0 ? -1 : 1;
    }
    if (quotient > int64Max || quotient < int64Min) {
        return false;
    }
    out = static_cast<qint64>(quotient);
    return true;
}

// 44100 and 48000 give 7056000, where both convert exactly. 44100 and 1000000000 would need
// 441000000000, beyond 32 bits, so the larger is taken and the other side may be rounded.
qint32 commonTimescale(qint32 a, qint32 b)
{
    const qint64 lcm = std::lcm(static_cast<qint64>(a), static_cast<qint64>(b));
    return lcm <= std::numeric_limits<qint32>::max() ? static_cast<qint32>(lcm) : std::max(a, b);
}

MediaTime combine(MediaTime a, MediaTime b, int sign)
{
    if (!a.isNumeric() || !b.isNumeric()) {
        return MediaTime::invalid();
    }
    const qint32 timescale = commonTimescale(a.timescale, b.timescale);
    const MediaTime left = a.convertScale(timescale);
    const MediaTime right = b.convertScale(timescale);
    // Valid times can still fail here, when the finer timescale pushes a value past 64 bits.
    if (!left.isNumeric() || !right.isNumeric()) {
        return MediaTime::invalid();
    }
    qint64 sum = 0;
    const bool overflow = sign > 0 ? __builtin_add_overflow(left.value, right.value, &sum)
                                   : __builtin_sub_overflow(left.value, right.value, &sum);
    return overflow ? MediaTime::invalid() : MediaTime::make(sum, timescale);
}

} // namespace

MediaTime MediaTime::fromSeconds(double seconds, qint32 timescale)
{
    if (!std::isfinite(seconds) || timescale <= 0) {
        return invalid();
    }
    const double scaled = std::round(seconds * timescale);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!(scaled < 9223372036854775808.0 && scaled >= -9223372036854775808.0)) {
        return invalid();
    }
    return make(static_cast<qint64>(scaled), timescale);
}

double MediaTime::seconds() const
{
    if (!isNumeric()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(value) / timescale;
}

MediaTime MediaTime::convertScale(qint32 newTimescale) const
{
    if (!isNumeric() || newTimescale <= 0) {
        return invalid();
    }
    if (newTimescale == timescale) {
        return *this;
    }
    qint64 converted = 0;
    if (!rescale(value, timescale, newTimescale, converted)) {
        return invalid();
    }
    return make(converted, newTimescale);
}

MediaTime operator+(MediaTime a, MediaTime b)
{
    return combine(a, b, 1);
}

MediaTime operator-(MediaTime a, MediaTime b)
{
    return combine(a, b, -1);
}

std::partial_ordering operator<=>(MediaTime a, MediaTime b)
{
    // Equality is built on this operator, so two invalid times are not equal either.
    if (!a.isNumeric() || !b.isNumeric()) {
        return std::partial_ordering::unordered;
    }
    // Both timescales are positive, so multiplying crosswise keeps the order: 1/2 and 2/4 both
    // give 4.
    const Int128 left = static_cast<Int128>(a.value) * b.timescale;
    const Int128 right = static_cast<Int128>(b.value) * a.timescale;
    return left <=> right;
}

} // namespace KestrunePlatform

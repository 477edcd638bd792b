/*
 * Splits a double's shortest decimal text into an integer mantissa and a power of ten, then
 * compares products using integers alone. The power of ten is moved to whichever side makes it a
 * multiplication, so nothing is divided or rounded.
 */
#include "kit/scrolling/ExactDecimal.h"

#include "kit/core/Precondition.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace KestruneKit {
namespace {

// a x b, stopping the process on overflow.
Int128 multiply(Int128 a, Int128 b)
{
    Int128 product = 0;
    precondition(!__builtin_mul_overflow(a, b, &product), "exact decimal product overflows");
    return product;
}

// value x 10^exponent, or none when that leaves the 128-bit range.
std::optional<Int128> scaled(Int128 value, int exponent)
{
    if (value == 0) {
        return value;
    }
    // A non-zero value overflows within 39 steps, so a huge exponent cannot make this loop long;
    // zero has already returned.
    for (int i = 0; i < exponent; ++i) {
        if (__builtin_mul_overflow(value, static_cast<Int128>(10), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

} // namespace

ExactDecimal ExactDecimal::of(double value)
{
    precondition(std::isfinite(value), "an exact decimal needs a finite value");
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    precondition(result.ec == std::errc(), "shortest decimal form does not fit");
    // d[.ddd]e[+-]xx: the shortest form has at most 17 significant digits.
    const char* p = buffer;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    Int128 mantissa = 0;
    int fractionDigits = 0;
    bool inFraction = false;
    for (; p < result.ptr && *p != 'e'; ++p) {
        if (*p == '.') {
            inFraction = true;
            continue;
        }
        mantissa = mantissa * 10 + (*p - '0');
        fractionDigits += inFraction ? 1 : 0;
    }
    int exponent = 0;
    if (p < result.ptr && *p == 'e') {
        // from_chars accepts a minus sign but not a plus, so the plus is skipped.
        const char* digits = p + 1 + (p[1] == '+' ? 1 : 0);
        std::from_chars(digits, result.ptr, exponent);
    }
    // 0.035 prints as 3.5e-02: mantissa 35, one fraction digit, exponent -2 - 1 = -3.
    return ExactDecimal(negative ? -mantissa : mantissa, exponent - fractionDigits);
}

bool ExactDecimal::productIsBelow(qint64 first, qint64 second, qint64 limit) const
{
    const Int128 product = multiply(multiply(m_mantissa, first), second);
    if (m_exponent >= 0) {
        const auto left = scaled(product, m_exponent);
        if (!left) {
            return product < 0; // beyond every 64-bit limit, on the side of its sign
        }
        return *left < limit;
    }
    // For 0.035 x 100 x 2 < 7 this compares 7000 with 7 x 10^3, which are equal, so the answer is
    // false.
    const auto right = scaled(limit, -m_exponent);
    if (!right) {
        // The scaled limit lies outside 128 bits while the product fits, so the limit's sign
        // decides.
        return limit > 0;
    }
    return product < *right;
}

} // namespace KestruneKit

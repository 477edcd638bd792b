#pragma once

#include <QtGlobal>

namespace KestruneKit {

// 128-bit integers (a GCC extension) hold the exact products.
__extension__ typedef __int128 Int128;

// A double taken at its shortest decimal form (the digits that print it and read back to the
// same double), held exactly as mantissa x 10^exponent. Comparisons against integer products are
// then exact, where floating-point products of the same numbers may round across the boundary.
class ExactDecimal {
public:
    // Stops the process for a value that is not finite.
    static ExactDecimal of(double value);

    // value x first x second < limit, evaluated exactly.
    bool productIsBelow(qint64 first, qint64 second, qint64 limit) const;

    Int128 mantissa() const { return m_mantissa; }
    int exponent() const { return m_exponent; }

private:
    ExactDecimal(Int128 mantissa, int exponent)
        : m_mantissa(mantissa)
        , m_exponent(exponent)
    {
    }

    Int128 m_mantissa;
    int m_exponent;
};

} // namespace KestruneKit

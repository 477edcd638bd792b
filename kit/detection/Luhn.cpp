/*
 * Checks a number in one pass from its last digit backwards, so which digits are doubled does not
 * depend on its length.
 */
#include "kit/detection/Luhn.h"

namespace KestruneKit::Luhn {

bool isValid(QStringView text)
{
    int sum = 0;
    int digits = 0;
    for (qsizetype index = text.size() - 1; index >= 0; --index) {
        const QChar character = text[index];
        if (character == QLatin1Char(' ') || character == QLatin1Char('-')) {
            continue;
        }
        if (character < QLatin1Char('0') || character > QLatin1Char('9')) {
            return false;
        }
        int value = character.unicode() - '0';
        // `digits` does not count separators, so they never shift the doubling; 8 becomes 16, then
        // 7.
        if (digits % 2 == 1) {
            value *= 2;
            if (value > 9) {
                value -= 9;
            }
        }
        sum += value;
        ++digits;
    }
    // With no digits the sum stays 0, which alone would pass.
    return digits > 0 && sum % 10 == 0;
}

} // namespace KestruneKit::Luhn

#pragma once

#include <QStringView>

namespace KestruneKit::Luhn {

// The mod-10 check of card numbers. Spaces and hyphens are skipped; any other character than an
// ASCII digit makes the text invalid, and so does a text without digits.
bool isValid(QStringView text);

} // namespace KestruneKit::Luhn

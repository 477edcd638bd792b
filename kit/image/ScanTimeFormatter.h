#pragma once

#include <QString>

namespace KestruneKit {

namespace ScanTimeFormatter {

// A scan's duration as "HH:MM:SS.hh" (hours take as many digits as they need), rounded to the
// nearest hundredth; "00:00:00.00" for anything that is not a finite number above 0.
QString string(double seconds);

} // namespace ScanTimeFormatter
} // namespace KestruneKit

#pragma once

#include <QtGlobal>

#include <source_location>

namespace KestruneKit {

// Logs the broken condition and aborts. Used for programming errors only: release builds keep
// the check, unlike assert.
[[noreturn]] void preconditionFailure(const char* message, std::source_location location);

// Stops the process when `condition` is false.
inline void precondition(bool condition, const char* message,
                         std::source_location location = std::source_location::current())
{
    if (!condition) [[unlikely]] {
        preconditionFailure(message, location);
    }
}

// a x b, stopping the process on overflow.
qint64 checkedMultiply(qint64 a, qint64 b, std::source_location location = std::source_location::current());

// a + b, stopping the process on overflow.
qint64 checkedAdd(qint64 a, qint64 b, std::source_location location = std::source_location::current());

} // namespace KestruneKit

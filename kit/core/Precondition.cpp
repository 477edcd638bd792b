/*
 * Both checked operations end in preconditionFailure on overflow, which logs the message and
 * source position and then aborts, so a wrapped result never reaches a caller.
 */
#include "kit/core/Precondition.h"

#include "platform/log/SystemLog.h"

#include <QString>

#include <cstdlib>

namespace KestruneKit {

void preconditionFailure(const char* message, std::source_location location)
{
    KestrunePlatform::SystemLog::write(QStringLiteral("Kestrune kit: precondition failed: %1 (%2:%3)")
                                           .arg(QString::fromUtf8(message), QString::fromUtf8(location.file_name()))
                                           .arg(location.line()),
                                       KestrunePlatform::SystemLog::Echo::always);
    std::abort();
}

qint64 checkedMultiply(qint64 a, qint64 b, std::source_location location)
{
    qint64 result = 0;
    // The builtin reports overflow as a flag, where plain signed overflow would be undefined
    // behaviour.
    if (__builtin_mul_overflow(a, b, &result)) [[unlikely]] {
        // Passes on the caller's position, so the log names the place of the faulty call and not
        // this line.
        preconditionFailure("integer overflow in multiplication", location);
    }
    return result;
}

qint64 checkedAdd(qint64 a, qint64 b, std::source_location location)
{
    qint64 result = 0;
    if (__builtin_add_overflow(a, b, &result)) [[unlikely]] {
        preconditionFailure("integer overflow in addition", location);
    }
    return result;
}

} // namespace KestruneKit

#include "kit/overlay/ReadoutFormatter.h"

#include "kit/core/Rounding.h"

namespace KestruneKit::ReadoutFormatter {

namespace {

// A whole number without grouping, in C-locale digits. Formatting the rounded double (rather than
// converting it to an integer) keeps huge values well defined; adding 0 turns -0 into 0.
QString wholeNumber(double value)
{
    return QString::number(roundHalfAwayFromZero(value) + 0.0, 'f', 0);
}

} // namespace

QString selection(const QRectF& rect, ReadoutUnit unit)
{
    const QRectF r = rect.normalized();
    return QStringLiteral("W %1  H %2  X %3  Y %4  %5")
        .arg(wholeNumber(r.width()), wholeNumber(r.height()), wholeNumber(r.left()), wholeNumber(r.top()),
             suffix(unit));
}

QString color(const QString& hex, qint64 x, qint64 y)
{
    QString text = hex.toUpper();
    if (!text.startsWith(u'#')) {
        text.prepend(u'#');
    }
    return text + QStringLiteral(" \u00B7 ") + QString::number(x) + u',' + QString::number(y) + QStringLiteral(" PX");
}

} // namespace KestruneKit::ReadoutFormatter

#pragma once
// Reading what the decoder's test copy reports: its answer is the report as text, four bytes a
// pixel, one line a finding.
#include <QByteArray>
#include <QImage>
#include <QMultiMap>

namespace KestruneTest {

// Each line's first word and the rest.
inline QMultiMap<QByteArray, QByteArray> probeReportOf(const QImage& answer)
{
    const QImage pixels = answer.convertToFormat(QImage::Format_ARGB32);
    QByteArray text(reinterpret_cast<const char*>(pixels.constBits()), pixels.width() * 4);
    text.truncate(text.indexOf('\0') < 0 ? text.size() : text.indexOf('\0'));
    QMultiMap<QByteArray, QByteArray> report;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0) {
            report.insert(line.first(space), line.sliced(space + 1));
        }
    }
    return report;
}

} // namespace KestruneTest

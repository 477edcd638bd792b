#pragma once
// A one-page PDF of a given page size, for tests of opening vector pictures.
#include <QBuffer>
#include <QByteArray>
#include <QMarginsF>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSizeF>

namespace KestruneTest {

// A PDF whose only page measures `points` (1/72 inch each) with no margins, a red square drawn on it.
inline QByteArray onePagePdf(QSizeF points)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(points, QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    painter.fillRect(QRectF(0, 0, 50, 50), Qt::red);
    painter.end();
    return bytes;
}

} // namespace KestruneTest

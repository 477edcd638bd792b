#pragma once
// Text as a window showing it would be captured: black lines in a large plain font (DejaVu Sans,
// 32 pixels) on white, which the text recogniser reads reliably.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>

#include <utility>
#include <vector>

namespace KestruneTest {

// Each text left-aligned and vertically centred in its rectangle.
inline QImage renderedText(QSize size, const std::vector<std::pair<QRect, QString>>& texts)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(32);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (const auto& [rect, text] : texts) {
        painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    return image;
}

} // namespace KestruneTest

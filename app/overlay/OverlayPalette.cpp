/*
 * Builds fixed-width and general fonts at whole pixel sizes and normal weight.
 */
#include "app/overlay/OverlayPalette.h"

#include <QFontDatabase>
#include <QFontInfo>

namespace Kestrune::OverlayPalette {

QFont mono(double pixelSize)
{
    QFont font(QStringLiteral("Geist Mono"));
    // QFontInfo reports the family actually matched, so a missing face shows up here.
    if (QFontInfo(font).family() != QStringLiteral("Geist Mono")) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(QFont::Normal);
    return font;
}

QFont system(double pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Takes whole pixels only: 12.6 becomes 13.
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(QFont::Normal);
    return font;
}

} // namespace Kestrune::OverlayPalette

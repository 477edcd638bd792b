#pragma once

#include <QColor>
#include <QFont>

namespace Kestrune {

// The colours and fonts of the capture overlay. The covers always draw with the dark appearance,
// so each colour is the theme's dark value.
namespace OverlayPalette {

inline QColor optic(double alpha = 1.0)
{
    QColor c(0x57, 0xC7, 0xD4);
    c.setAlphaF(alpha);
    return c;
}
inline QColor plate() { return QColor(0x0E, 0x10, 0x13); }
inline QColor ground() { return QColor(0x12, 0x13, 0x16); }
inline QColor groundSelected() { return QColor(0x16, 0x18, 0x1D); }
inline QColor well() { return QColor(0x1C, 0x1E, 0x23); }
inline QColor hairline() { return QColor(0x23, 0x25, 0x2A); }
inline QColor textSecondary() { return QColor(0xC9, 0xCD, 0xD3); }
inline QColor textReadout() { return QColor(0xD7, 0xDB, 0xE0); }
inline QColor textFaint() { return QColor(0x6C, 0x70, 0x78); }
inline QColor inverseFill() { return QColor(0xEE, 0xF4, 0xF5); }
inline QColor scrim(double alpha)
{
    QColor c(0x05, 0x06, 0x09);
    c.setAlphaF(alpha);
    return c;
}

// The monospaced face at `pixelSize` device-independent pixels: Geist Mono when it is installed,
// else the system's fixed font.
QFont mono(double pixelSize);
// The system font at `pixelSize` device-independent pixels.
QFont system(double pixelSize);

} // namespace OverlayPalette
} // namespace Kestrune

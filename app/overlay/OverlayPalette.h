#pragma once

#include "app/common/InstrumentTheme.h"

#include <QColor>
#include <QFont>

namespace Kestrune {

// The colours and fonts of the capture overlay, taken from the application's theme. The covers
// always draw with the dark appearance, whatever the system's, so each colour is the theme's dark
// value.
namespace OverlayPalette {

inline QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

inline QColor optic(double alpha = 1.0) { return withAlpha(InstrumentTheme::optic, alpha); }
inline QColor plate() { return InstrumentTheme::plate; }
inline QColor ground() { return InstrumentTheme::ground.dark; }
inline QColor groundSelected() { return InstrumentTheme::groundSelected.dark; }
inline QColor well() { return InstrumentTheme::well.dark; }
inline QColor hairline() { return InstrumentTheme::hairline.dark; }
inline QColor textSecondary() { return InstrumentTheme::textSecondary.dark; }
inline QColor textReadout() { return InstrumentTheme::textReadout.dark; }
inline QColor textFaint() { return InstrumentTheme::textFaint.dark; }
inline QColor inverseFill() { return InstrumentTheme::inverseFill.dark; }
// The scrim's colour at any opacity (the theme names it at 55 % and 80 %).
inline QColor scrim(double alpha)
{
    QColor c = InstrumentTheme::scrim55;
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// The theme's monospaced face at `size` points.
inline QFont mono(double size) { return InstrumentTheme::monoFont(size); }
// The system font at `size` points.
inline QFont system(double size) { return InstrumentTheme::systemFont(size); }

} // namespace OverlayPalette
} // namespace Kestrune

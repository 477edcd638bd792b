#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>

#include <map>
#include <tuple>

class QPainter;

namespace Kestrune {

// Soft rectangular shadows for the stage, blurred once per blur radius, corner radius, colour and
// pixel ratio and then stretched around any rectangle: a tile holds the blurred corners and one
// run of each edge, so painting a shadow costs nine image draws and never a blur. Main thread.
class StageShadow final {
public:
    struct Tile {
        QImage image;        // device pixels, carrying the pixel ratio
        double margin = 0;   // logical points from the tile's edge to its flat middle
        double reach = 0;    // logical points the shadow reaches beyond the shape
    };

    // Paints the shadow of a rounded rectangle (logical points of the painter's untransformed
    // space), moved down by the offset: blur is the shadow radius, the blur's standard deviation
    // half of it.
    void paint(QPainter& painter, const QRectF& shape, double blur, double cornerRadius, QPointF offset,
               const QColor& color, double opacity, double pixelRatio);

    // The tile for those values, blurred on first use.
    const Tile& tile(double blur, double cornerRadius, const QColor& color, double pixelRatio);
    // How many tiles were blurred.
    int blurCount() const { return m_blurCount; }

private:
    using Key = std::tuple<long, long, QRgb, long>;
    std::map<Key, Tile> m_tiles;
    int m_blurCount = 0;
};

} // namespace Kestrune

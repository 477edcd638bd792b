#pragma once

#include "app/overlay/ReadoutAnnouncer.h"
#include "kit/image/Bitmap.h"

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace Kestrune {

// The pixel magnifier that follows the pointer while measuring or dragging out an area: a 120 x 120
// square with the 15 x 15 pixels around the pointer as 8-point cells, a grid and a centre cross,
// over a readout strip with the centre pixel's colour and position. Clicks pass through it.
class LoupeView : public QWidget {
    Q_OBJECT
public:
    static constexpr double squareSide = 120;
    static constexpr double stripHeight = 29;
    static constexpr double plateHeight = 149;

    explicit LoupeView(QWidget* parent = nullptr);

    std::optional<KestruneKit::Bitmap> block;
    QString tagText;

    // "#RRGGBB · x,y PX".
    static QString readoutText(const QString& hex, qint64 x, qint64 y);
    // The width of the readout as drawn.
    static double readoutWidth(const QString& text);

    // Where a loupe of `size` stands next to the pointer, in a space with y growing upwards: 24
    // points right of and below the pointer, flipped near the bounds' edges, clamped into them and
    // clear of `avoiding` (else 24 points above it).
    static QPointF placement(QPointF cursor, const QRectF& bounds, const QRectF& avoiding, QSizeF size);

    ReadoutAnnouncer& announcer();

    // Shows or hides; a change of visibility resets the announcer when hiding.
    void setLoupeHidden(bool hidden);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<ReadoutAnnouncer> m_announcer;
};

} // namespace Kestrune

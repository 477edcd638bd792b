#pragma once

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <variant>

namespace Kestrune {

// The click-through chrome of the crop and measure tools, laid over the stage's scroll area. For a
// crop it dims the capture outside the crop rectangle, outlines the rectangle, brackets its
// corners and shows a readout plate with its size and position; for a measurement it draws a
// cross at the anchor, a line to the second point and the distance plate. It keeps no session
// state: the stage hands it geometry in its own coordinates on every change, and the view only
// places its parts, which it creates once and keeps. Main thread only.
class CropMeasureChromeView final : public QWidget {
    Q_OBJECT

public:
    struct Part {
        QRectF frame;
        bool hidden = true;
    };
    struct Band : Part {
        QColor color;
    };
    struct Run {
        QString text;
        QColor color;
    };
    // A readout in the plate's font: the plate text colour, every number optic.
    struct StyledText {
        QList<Run> runs;
        QString plain() const;
        QSizeF size() const;
    };

    struct Crop {
        QRectF crop;
        QRectF image;
        QString readout;
    };
    struct Measure {
        QPointF anchor;
        std::optional<QPointF> point;
        std::optional<QString> readout;
    };
    using Mode = std::variant<Crop, Measure>;

    explicit CropMeasureChromeView(QWidget* parent = nullptr);

    // Shows the crop chrome, the measure chrome or, with no mode, nothing.
    void update(const std::optional<Mode>& mode);

    // The steps of an update, also run one by one by the stage.
    void layoutDimming(const QRectF& imageRect, const QRectF& cropRect);
    void layoutTicks(const QRectF& around);
    void placePlate(const StyledText& text, const QRectF& around);
    void layoutMeasureShape(QPointF anchor, const std::optional<QPointF>& point);
    void hideAll();

    static StyledText readoutText(const QString& readout);
    static QFont readoutFont();

    const std::array<Band, 4>& dimLayers() const { return m_dim; }
    const Part& edgeLayer() const { return m_edge; }
    const std::array<Part, 8>& tickLayers() const { return m_ticks; }
    const QPainterPath& measurePath() const { return m_measurePath; }
    bool measureHidden() const { return m_measureHidden; }
    const Part& plateLayer() const { return m_plate; }
    const StyledText& plateText() const { return m_plateText; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<Band, 4> m_dim;
    Part m_edge;
    std::array<Part, 8> m_ticks;
    QPainterPath m_measurePath;
    bool m_measureHidden = true;
    Part m_plate;
    StyledText m_plateText;
};

} // namespace Kestrune

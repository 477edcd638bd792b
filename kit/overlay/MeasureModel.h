#pragma once

#include <QPointF>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace KestruneKit {

// A two-point distance measurement and its readout, shared by the overlay's measure mode and
// the editor's measure tool.
class MeasureModel {
public:
    // Whole-number distances along each axis and the straight distance computed from them.
    struct Measurement {
        qint64 dx = 0;
        qint64 dy = 0;
        double distance = 0;
        friend bool operator==(const Measurement&, const Measurement&) = default;
    };

    MeasureModel() = default;

    const std::optional<QPointF>& anchorPoint() const { return m_anchorPoint; }
    const std::optional<QPointF>& measurePoint() const { return m_measurePoint; }

    // Starts a measurement at the point, clearing the old end.
    void begin(QPointF point);
    // Moves the end; nothing happens before a measurement has begun.
    void update(QPointF point);
    void reset();

    // None until both points are present, and when a distance is not a finite number.
    std::optional<Measurement> measurement() const;
    // "DX 3  DY 4  D 5.0", or none without a measurement.
    std::optional<QString> readout() const;
    // The readout with " · #RRGGBB" appended when a colour is given.
    std::optional<QString> readout(const std::optional<QString>& hex) const;

    friend bool operator==(const MeasureModel& a, const MeasureModel& b);

private:
    std::optional<QPointF> m_anchorPoint;
    std::optional<QPointF> m_measurePoint;
};

} // namespace KestruneKit

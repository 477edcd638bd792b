#pragma once

#include <QString>
#include <QWidget>

namespace Kestrune {

// The readout that flashes a pinned capture's new scale or opacity ("SCALE 110%") on a dark plate
// sized to its text. Assistive technology reads it as static text labelled "Pin readout" whose
// value is the text.
class PinReadoutPlate : public QWidget {
    Q_OBJECT

public:
    static constexpr int height = 24;

    explicit PinReadoutPlate(QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    // Shows the text; the plate becomes ceil(text width) + 16 points wide.
    void setText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

} // namespace Kestrune

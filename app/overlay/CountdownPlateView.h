#pragma once

#include "app/common/InstrumentTheme.h"

#include <QString>
#include <QWidget>

namespace Kestrune {

// The countdown panel's plate: "CAPTURE IN", the whole seconds left and how to cancel, centred on
// a dark rounded plate 200 points wide whose height never depends on the number shown.
class CountdownPlateView : public QWidget {
    Q_OBJECT
public:
    CountdownPlateView(qint64 seconds, const QString& cancelHint, QWidget* parent = nullptr);

    qint64 secondsRemaining() const { return m_secondsRemaining; }
    // Stores the number and repaints when it changed.
    void setSecondsRemaining(qint64 seconds);
    const QString& cancelHint() const { return m_cancelHint; }

    static constexpr qreal cornerRadius = 10;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InstrumentTheme::MonoText title() const;
    InstrumentTheme::MonoText number(const QString& text) const;
    InstrumentTheme::MonoText hint() const;

    qint64 m_secondsRemaining;
    QString m_cancelHint;
};

} // namespace Kestrune

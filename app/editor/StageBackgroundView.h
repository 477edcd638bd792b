#pragma once

#include <QImage>
#include <QWidget>

namespace Kestrune {

// The backdrop behind the stage: a radial gradient from the stage ground's top colour at the
// middle to its bottom colour at the corners, in the current appearance. Takes no clicks.
class StageBackgroundView final : public QWidget {
    Q_OBJECT

public:
    explicit StageBackgroundView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The gradient is painted once per size and appearance; frames copy it.
    QImage m_ground;
    bool m_groundLight = false;
};

} // namespace Kestrune

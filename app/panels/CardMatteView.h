#pragma once

#include <QImage>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace Kestrune {

// The corner card's thumbnail: the capture fitted on a white matte. A click opens the editor; a
// press dragged farther than 4 points starts the drag-out instead.
class CardMatteView : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal dragThreshold = 4;

    explicit CardMatteView(QImage thumbnail, QWidget* parent = nullptr);

    std::function<void()> onClick;
    // The drag-out begins with this mouse event.
    std::function<void(QMouseEvent* event)> onDragOut;

    const QImage& thumbnail() const { return m_thumbnail; }
    bool isPressed() const { return m_pressed; }
    qreal alpha() const { return m_alpha; }
    // Where the thumbnail is drawn: the bounds inset by 6, fitted to the image's aspect.
    QRectF imageRect() const;

    // The copy pulse: opacity 1, 0.6, 1 over 0.12 s; nothing when the desktop turns animations off.
    void pulse();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setAlpha(qreal alpha);

    QImage m_thumbnail;
    bool m_pressed = false;
    bool m_dragging = false;
    std::optional<QPointF> m_mouseDownPoint;
    qreal m_alpha = 1;
    QVariantAnimation* m_pulse = nullptr;
};

} // namespace Kestrune

#pragma once

#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>

class QMouseEvent;

namespace Kestrune {

// The small labelled chip at the status bar's left with the name the edited image will get; the
// handle for dragging the flattened image out of the editor. A press that moves more than 4
// points asks for one drag; the release always reports that the press ended. Main thread only.
class CaptureFileTagView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int tagHeight = 18;
    // Distance the pointer must move beyond, with the button down, before a drag is asked for.
    static constexpr qreal dragThreshold = 4;

    explicit CaptureFileTagView(QWidget* parent = nullptr);

    const QString& fileName() const { return m_fileName; }
    void setFileName(const QString& name);

    std::function<void(QMouseEvent* event)> onDragRequest;
    std::function<void()> onPressEnded;

    bool isHovered() const { return m_hovered; }
    // The width the whole name needs: text, glyph and margins.
    int idealWidth() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_fileName;
    // Where the pending press began, in window coordinates.
    std::optional<QPointF> m_mouseDownWindowPoint;
    bool m_hovered = false;
};

} // namespace Kestrune

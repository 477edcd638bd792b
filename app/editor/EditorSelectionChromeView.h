#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>

namespace Kestrune {

// The selected mark's handles over the stage: an 8 × 8 square in the paper colour with a hairline
// border centred on each point the handle source answers (this view's coordinates). The squares
// come from a pool that grows on demand and never shrinks; squares not needed are hidden. Clicks
// go through to the canvas below. Main thread only.
class EditorSelectionChromeView final : public QWidget {
    Q_OBJECT

public:
    struct Handle {
        QRectF frame;
        bool hidden = true;
    };

    explicit EditorSelectionChromeView(QWidget* parent = nullptr);

    std::function<QList<QPointF>()> handleSource;
    const QList<Handle>& handleLayers() const { return m_handles; }

    // Places the squares on the source's points.
    void layoutHandles();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QList<Handle> m_handles;
};

} // namespace Kestrune

#pragma once

#include <QElapsedTimer>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

namespace Kestrune {

// One box around every finding on the stage: a 1.5-point optic border with a paper tick L in its
// top-left and bottom-right corners, cut at the capture's edges. A fresh scan result fades the
// boxes in one after another; locating a finding blinks its box twice. Both respect reduced
// motion. Takes no clicks. Main thread only.
class FindingBoxesView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int fadeMilliseconds = 120;
    static constexpr int flashMilliseconds = 480;

    explicit FindingBoxesView(QWidget* parent = nullptr);

    // The boxes' rectangles (this view's coordinates, already grown by the stage), whether to
    // stagger them in, and the capture's rectangle.
    void showFindings(const std::vector<QRectF>& rects, bool intro, const QRectF& captureRect);
    // Blinks box i twice; nothing for an index outside the boxes or under reduced motion.
    void flash(qsizetype index);

    // Seconds between the starts of two boxes' fades for n boxes: 0 for one, else
    // min(0.28 / (n − 1), 0.12).
    static double staggerStep(std::size_t count);

    struct Box {
        QRectF frame; // the finding's rectangle grown by 2, in the container's coordinates
        std::optional<qint64> introBeginMs;
        std::optional<qint64> flashBeginMs;
    };
    const std::vector<Box>& boxes() const { return m_boxes; }
    QRectF container() const { return m_container; }
    // How opaque box i is now.
    qreal opacity(std::size_t index) const;
    // How many times the box list was made anew (a changed count), as opposed to reused.
    int rebuilds() const { return m_rebuilds; }
    bool isAnimating() const { return m_ticker.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 now() const;
    void tick();

    QRectF m_container;
    std::vector<Box> m_boxes;
    int m_rebuilds = 0;
    QElapsedTimer m_clock;
    QTimer m_ticker;
};

} // namespace Kestrune

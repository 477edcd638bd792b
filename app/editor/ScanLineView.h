#pragma once

#include <QRectF>
#include <QWidget>

class QVariantAnimation;

namespace Kestrune {

// A glowing line that sweeps down the capture while its content scan runs: a 1-point optic line
// with a 24-point gradient tail above it, cut at the capture's edges, moving from the top edge to
// the bottom edge in 1.2 s, linear, over and over. One animation runs for the whole scan and is
// never restarted; each frame repaints only the strip the sweep leaves and enters. Hidden while
// idle, while the capture's rectangle is empty and when the desktop asks for reduced motion.
// Takes no clicks. Main thread only.
class ScanLineView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int sweepMilliseconds = 1200;
    static constexpr qreal sweepHeight = 25;

    explicit ScanLineView(QWidget* parent = nullptr);

    // The capture's rectangle in this view, written by the stage before layoutSweep().
    QRectF captureFrame;

    bool isScanning() const { return m_scanning; }
    // Logs "scan line started" or "stopped" on a change, then applies the state.
    void setScanning(bool scanning);
    // Lays the sweep out for the capture's rectangle.
    void layoutSweep();
    // Runs the sweep while scanning (never restarting a running one), stops and hides it otherwise.
    void start();
    // The desktop's reduced-motion setting may have changed.
    void accessibilityDisplayOptionsChanged();

    bool isSweepHidden() const { return m_sweepHidden; }
    // Whether the sweep shows: not hidden, and laid out over a capture of at least 1 × 1.
    bool isSweepVisible() const { return !m_sweepHidden && m_laidOut; }
    // Whether the sweep animation runs, and how many times it was started.
    bool hasSweepAnimation() const;
    int sweepStarts() const { return m_sweepStarts; }
    // Where the sweep stands: 1 at the capture's top edge, 0 at its bottom edge.
    qreal sweepPosition() const { return m_position; }
    // The rectangle the sweep covers now (line and tail), in this view.
    QRectF sweepRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void moveSweep(qreal position);

    bool m_scanning = false;
    bool m_sweepHidden = true;
    bool m_laidOut = false;
    qreal m_position = 1;
    int m_sweepStarts = 0;
    QVariantAnimation* m_sweep = nullptr;
};

} // namespace Kestrune

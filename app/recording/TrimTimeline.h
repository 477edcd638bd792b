#pragma once

#include <QWidget>

#include <functional>
#include <vector>

namespace Kestrune {

// The trim window's timeline: the movie's length as a bar, the kept stretch between a start and
// an end handle, and the play head. Dragging a handle moves it from frame start to frame start
// (the end handle may also stand at the movie's end), always at least one frame after the other;
// a press elsewhere on the bar moves the play head. Left and right arrows move the focused handle
// by one frame; Tab switches between the handles.
class TrimTimeline final : public QWidget {
    Q_OBJECT

public:
    enum class Handle { start, end };

    static constexpr int handleWidth = 12;
    static constexpr int barHeight = 40;

    // Called when the user moves a handle (with the handle) or the play head (with the time).
    std::function<void(Handle handle, double seconds)> onHandleMoved;
    std::function<void(double seconds)> onScrub;

    explicit TrimTimeline(QWidget* parent = nullptr);

    // The movie's frame starts and length; both handles go to the ends.
    void setFrames(std::vector<double> frameStarts, double duration);
    bool hasFrames() const { return !m_boundaries.empty(); }
    void setInteractive(bool interactive);
    bool isInteractive() const { return m_interactive; }

    double start() const { return m_start; }
    double end() const { return m_end; }
    double duration() const { return m_duration; }
    double playhead() const { return m_playhead; }
    void setPlayhead(double seconds);

    // Moves a handle to the boundary nearest `seconds`, keeping one frame between the handles.
    void moveHandle(Handle handle, double seconds);

    // Where a time lies on the bar and the reverse, in widget coordinates.
    double xForTime(double seconds) const;
    double timeForX(double x) const;
    // The boundary (a frame start or the movie's end) nearest to `seconds` among `boundaries`.
    static double snap(const std::vector<double>& boundaries, double seconds);

    QSize sizeHint() const override { return {600, barHeight + 8}; }
    QSize minimumSizeHint() const override { return {200, barHeight + 8}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QRectF barRect() const;
    std::optional<Handle> handleAt(QPointF point) const;

    std::vector<double> m_boundaries; // frame starts, then the movie's end
    double m_duration = 0;
    double m_start = 0;
    double m_end = 0;
    double m_playhead = 0;
    bool m_interactive = false;
    std::optional<Handle> m_dragging;
    bool m_scrubbing = false;
    Handle m_focused = Handle::end;
};

} // namespace Kestrune

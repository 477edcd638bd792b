#pragma once

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <vector>

namespace Kestrune {

class FocusRingOverlay;

// The application's own controls (instrument buttons, ink swatches, weight dots) show keyboard
// focus with one ring per window, drawn by that window's overlay above every scroll area, so no
// viewport clips it. A control reports its own alpha, which it paints with; the ring takes the
// control's alpha times every opacity effect between the control and the window.
class FocusRingControl : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // The opacity the control paints itself with (0.85 while pressed, 0.45 while disabled, ...).
    virtual qreal alpha() const = 0;
};

// One control's focus record: whether the control holds its window's keyboard focus, and the
// overlay it is seated in. The control owns it; made the first time the control needs it.
class FocusRing final {
public:
    explicit FocusRing(FocusRingControl* control)
        : m_control(control)
    {
    }
    ~FocusRing();
    FocusRing(const FocusRing&) = delete;
    FocusRing& operator=(const FocusRing&) = delete;

    FocusRingControl* control() const { return m_control; }
    qreal radius() const { return 7; }
    bool isFocused() const { return m_focused; }
    void setFocused(bool focused) { m_focused = focused; }
    FocusRingOverlay* seatedOverlay() const { return m_seatedOverlay; }

    // Seats the ring in its window's overlay while the control is focused and inside a window;
    // unseats it otherwise.
    void refresh();
    // Focused exactly when the control is its window's focus widget; then refresh().
    void syncWithFirstResponder();
    // Leaves the overlay; a ring that a later one displaced leaves the overlay untouched.
    void unseat();

private:
    FocusRingControl* m_control;
    bool m_focused = false;
    QPointer<FocusRingOverlay> m_seatedOverlay;
};

// The one ring of a window: a click-through, unfocusable child of the window's content widget,
// kept above its siblings, that draws the ring of the control focused last while that control is
// visible, opaque enough and in the active window. Main thread only.
class FocusRingOverlay final : public QWidget {
    Q_OBJECT

public:
    // What the ring shows: the control's rectangle in the overlay's coordinates grown by 3, the
    // corner radius, the device pixel ratio, the opacity and the border colour.
    struct Applied {
        QRectF frame;
        qreal radius = 0;
        qreal scale = 1;
        qreal opacity = 1;
        QColor border;
        friend bool operator==(const Applied&, const Applied&) = default;
    };

    // The overlay of the window (top-level widget), found among its children or made.
    static FocusRingOverlay* overlay(QWidget* window);

    FocusRing* seat() const { return m_seat; }
    const std::optional<Applied>& applied() const { return m_applied; }
    // How often the ring was written (shown, moved or hidden); writes of an unchanged value are
    // skipped and not counted.
    int writes() const { return m_writes; }

    // Decides whether the seated ring shows and where.
    void reapply();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class FocusRing;
    explicit FocusRingOverlay(QWidget* window);

    void setSeat(FocusRing* ring) { m_seat = ring; }
    // Focus moved somewhere: a seat whose control lost its window's focus is unseated.
    void sweep();
    // Watches the control and its ancestors up to the content widget (scroll areas' viewports and
    // contents among them) for moves, resizes, showing, hiding and fades; none for nullptr.
    void trackAncestors(QWidget* control);
    void show(const std::optional<Applied>& value);
    std::optional<qreal> effectiveOpacity(const QWidget* control) const;

    FocusRing* m_seat = nullptr;
    std::optional<Applied> m_applied;
    std::vector<QPointer<QWidget>> m_observed;
    std::vector<QMetaObject::Connection> m_fadeConnections;
    int m_writes = 0;
};

} // namespace Kestrune

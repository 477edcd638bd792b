#pragma once

#include "app/overlay/ModeBarAudioControls.h"
#include "app/overlay/ModeSegmentElement.h"
#include "kit/overlay/OverlayMode.h"

#include <QList>
#include <QRectF>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QMenu;
class QVariantAnimation;

namespace Kestrune {

// The bar at the bottom centre of every cover: the five modes as segments with their titles and
// letter keys, the active one marked, and for a recording overlay a microphone menu and a
// computer-audio toggle. It keeps no overlay state: it reports choices through its callbacks and
// is told the active mode. Frames are in the bar's own coordinates (y down).
class ModeBarView : public QWidget {
    Q_OBJECT
public:
    struct Segment {
        KestruneKit::OverlayMode mode;
        QString title;
        QString letter;
    };
    static const std::array<Segment, 5>& segments();

    ModeBarView(KestruneKit::OverlayMode activeMode, std::optional<ModeBarAudioControls> audio,
                QWidget* parent = nullptr);
    ~ModeBarView() override;

    std::function<void(KestruneKit::OverlayMode, quint64)> onSelect;
    std::function<void(const ModeBarAudioControls::Microphone&)> onMicrophoneChange;
    std::function<void(bool)> onComputerAudioChange;

    KestruneKit::OverlayMode activeMode() const { return m_activeMode; }
    const QList<QRectF>& segmentFrames() const { return m_segmentFrames; }
    const std::optional<QRectF>& microphoneFrame() const { return m_microphoneFrame; }
    const std::optional<QRectF>& computerAudioFrame() const { return m_computerAudioFrame; }
    // The one-point dividers after every segment but the last.
    const QList<QRectF>& dividers() const { return m_dividers; }
    QRectF activeFillFrame() const { return m_fillFrame; }
    QRectF underlineFrame() const { return m_underlineFrame; }
    double labelAlpha(int segment) const { return m_labelAlpha.value(segment); }

    void setActiveMode(KestruneKit::OverlayMode mode);

    std::optional<ModeBarAudioControls> audio;
    void refreshAudio();
    QString microphoneLabelText() const { return m_microphoneText; }
    // The menu of inputs: "Default (<name>)" when the name is known, each device, "None"; the
    // current choice ticked. None without audio.
    QMenu* microphoneMenu();
    void pickMicrophone(const ModeBarAudioControls::Microphone& choice);
    void toggleComputerAudio();

    // A press at `p` (bar coordinates) with the event time in nanoseconds.
    void pressAt(QPointF p, quint64 timestampNanoseconds);

    // What assistive technology sees below the bar: the five mode segments in table order, then,
    // when the bar has audio segments, the microphone and the computer-audio elements. Their values
    // and screen frames are brought up to date first.
    QList<QAccessibleInterface*> accessibilityChildren();
    // Each segment element's value (1 for the active mode, else 0) and screen frame.
    void updateSegmentElements();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void applyMarks(double progress);
    // Sizes the microphone's segment for the widest name it may show, places the computer-audio
    // segment and the dividers after it, and sizes the bar to them.
    void layOutAudio();
    void popUpMicrophoneMenu();
    // The elements are made on first use and registered with QAccessible, which owns them until
    // the bar deletes them by id when it goes.
    ModeSegmentElement* segmentElement(int index);
    ModeSegmentElement* microphoneElement();
    ModeSegmentElement* computerAudioElement();
    ModeSegmentElement* registeredElement(QAccessible::Id& id, QAccessible::Role role, const QString& label,
                                          std::function<void(ModeBarView&)> press);
    QRect screenFrame(const QRectF& frame) const;
    double labelWidth(const QString& title, const QString& letter) const;
    double microphoneLabelWidth(const QString& name) const;

    KestruneKit::OverlayMode m_activeMode;
    KestruneKit::OverlayMode m_previousMode;
    double m_height = 0;
    QList<QRectF> m_segmentFrames;
    QList<double> m_labelWidths;
    QList<QRectF> m_dividers;
    std::optional<QRectF> m_microphoneFrame;
    std::optional<QRectF> m_computerAudioFrame;
    QString m_microphoneText;
    QRectF m_fillFrame;
    QRectF m_underlineFrame;
    QList<double> m_labelAlpha;
    QVariantAnimation* m_animation = nullptr;
    QMenu* m_menu = nullptr;
    std::array<QAccessible::Id, 5> m_segmentElementIds{};
    QAccessible::Id m_microphoneElementId = 0;
    QAccessible::Id m_computerAudioElementId = 0;
};

} // namespace Kestrune

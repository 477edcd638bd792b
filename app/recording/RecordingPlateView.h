#pragma once

#include "app/common/InstrumentTheme.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <variant>

namespace Kestrune {

// The sound sources a plate labels: the microphone ("MIC") and the computer's sound ("AUDIO").
struct RecordingAudioSources {
    static constexpr int microphone = 1;
    static constexpr int computerAudio = 2;
    int bits = 0;
    bool contains(int member) const { return (bits & member) != 0; }
    bool isEmpty() const { return bits == 0; }
    friend bool operator==(const RecordingAudioSources&, const RecordingAudioSources&) = default;
};

class RecordingPlateView;

// The plate's one pressable element for assistive technology: a button over the hint line whose
// press runs the plate's action when the plate offers one.
class RecordingStopElement : public QWidget {
    Q_OBJECT
public:
    explicit RecordingStopElement(RecordingPlateView* plate);
    // What the press runs; false when nothing was taken.
    std::function<bool()> onPress;
    // The accessible press: nothing, and false, while disabled.
    bool performPress();
    // The assistive press goes through this.
    std::function<void()> onClick;
};

// The recording's dark plate: a title line with the elapsed time (or the GIF's progress), the
// recorded sound sources, and one hint line that is also the plate's click target while the
// plate offers an action (stop, cancel, trim). It decides nothing: every press leaves through a
// callback. Main thread.
class RecordingPlateView : public QWidget {
    Q_OBJECT
public:
    struct Filming {
        friend bool operator==(const Filming&, const Filming&) = default;
    };
    struct Stopping {
        friend bool operator==(const Stopping&, const Stopping&) = default;
    };
    struct Converting {
        double fraction = 0;
        bool cancelling = false;
        friend bool operator==(const Converting&, const Converting&) = default;
    };
    struct Saving {
        double fraction = 0;
        friend bool operator==(const Saving&, const Saving&) = default;
    };
    struct Saved {
        QString line;
        std::optional<QString> detail;
        bool trim = false;
        std::optional<QString> note;
        friend bool operator==(const Saved&, const Saved&) = default;
    };
    using State = std::variant<Converting, Saving, Saved, Filming, Stopping>;

    RecordingPlateView(const QString& stopHint, const QString& title, RecordingAudioSources sources,
                       QWidget* parent = nullptr);

    std::function<bool()> onStopClick;
    std::function<bool()> onCancelClick;
    std::function<bool()> onTrimClick;
    std::function<void(bool)> onHoverChanged;

    const QString& title() const { return m_title; }
    const QString& stopHint() const { return m_stopHint; }
    RecordingAudioSources sources() const { return m_sources; }

    // The recorder sets these, then calls refresh().
    State state = Filming{};
    QString readout = QStringLiteral("00:00");
    RecordingAudioSources dimmed;
    // Shown instead of the sources while filming, once none of them will bring any sound.
    std::optional<QString> soundNote;

    // Redraws and updates the accessibility elements.
    void refresh();
    // The plate's one action: stop while filming, cancel while converting, trim on a receipt that
    // offers it; whether it was taken.
    bool press();
    // Whether a press would act now.
    bool isActionable() const;

    // The texts and colours drawn now.
    QString readoutText() const;
    QString hintText() const;
    QColor hintColor() const;
    // The middle line's text: the sources row, or the receipt's note; empty when there is none.
    QString middleText() const;
    QString readoutElementLabel() const;
    QString readoutElementValue() const;
    QString stopElementLabel() const;
    bool stopElementEnabled() const;
    RecordingStopElement* stopElement() const { return m_stopElement; }
    QWidget* readoutElement() const { return m_readoutElement; }
    // The bottom band that takes clicks, in the plate's coordinates.
    QRectF clickBand() const;

    static constexpr int plateWidth = 240;
    static constexpr qreal cornerRadius = 10;
    // Whole points: the title line (measured with " · 00:00"), the gaps and the hint line, plus
    // one more title line and gap when there are sources.
    static int heightFor(const QString& stopHint, const QString& title, bool hasSources);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Line {
        InstrumentTheme::MonoText text;
        QPointF topLeft;
    };
    struct Layout {
        Line top;
        Line hint;
        std::optional<QRectF> middle;
    };
    Layout lines() const;
    QList<InstrumentTheme::MonoText> sourceLabels() const;
    bool hasSourcesRow() const;

    const QString m_title;
    const QString m_stopHint;
    const RecordingAudioSources m_sources;
    RecordingStopElement* m_stopElement;
    QWidget* m_readoutElement;
};

} // namespace Kestrune

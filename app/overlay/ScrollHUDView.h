#pragma once

#include "kit/scrolling/ScrollingCaptureCoordinator.h"

#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Kestrune {

class ReadoutAnnouncer;
class ScrollEndElement;
class ScrollProgressElement;

// The heads-up display's drawing during a scrolling capture: the title and the progress text on
// the top line, a bar of page segments, and the end band at the bottom, which a click (or the
// accessibility press) turns into an end request. Main thread.
class ScrollHUDView : public QWidget {
    Q_OBJECT

public:
    using ScrollProgress = KestruneKit::ScrollProgress;
    enum class TextStyle { full, pages, pixels };

    static constexpr int initialWidth = 320;
    static constexpr int initialHeight = 88;
    static constexpr int bandHeight = 30;
    static inline const QString title = QStringLiteral("SCROLL CAPTURE");

    explicit ScrollHUDView(QWidget* parent = nullptr);
    ~ScrollHUDView() override;

    std::function<bool()> onEndClick;
    std::function<bool()> onEndControlActionable;
    bool endRequested = false;
    bool stitching = false;

    const std::optional<ScrollProgress>& progress() const { return m_progress; }
    // Keeps the record, redraws and tells assistive technology of a new page or estimate.
    void update(const ScrollProgress& progress);
    using QWidget::update;
    void refreshAccessibility();
    ScrollEndElement* endElement();
    ScrollProgressElement* progressElement();

    // "PAGE 3 / ~7 · 1,234 PX" in full; without the pixels for pages; the pixels alone.
    static QString progressText(const ScrollProgress& progress, TextStyle style);
    // The text the top line shows in `available` points: the full text, else the shorter one,
    // else the shorter one cut with an ellipsis; empty when nothing fits.
    static QString fittedProgressText(const ScrollProgress& progress, qreal available);
    // The advance of a text in the display's label style.
    static qreal textWidth(const QString& text);

    // The bar of page segments for a view `width` wide, in the view's top-left coordinates.
    struct Bar {
        bool segmented = false;
        std::vector<QRectF> segments; // segmented: every drawn segment
        qint64 lit = 0; // segmented: how many from the left are lit
        QRectF track; // continuous: the whole bar
        qreal filledWidth = 0; // continuous: the lit part from the left (0: none)
    };
    static Bar bar(const ScrollProgress& progress, qreal width);

    // The footer's text for the state.
    QString footerText() const;
    // The end band and the progress text's place, in the view's coordinates.
    QRectF bandRect() const;
    QRectF progressTextRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    std::optional<ScrollProgress> m_progress;
    ScrollEndElement* m_endElement = nullptr;
    ScrollProgressElement* m_progressElement = nullptr;
    std::unique_ptr<ReadoutAnnouncer> m_progressAnnouncer;
};

// The progress readout as assistive technology sees it.
class ScrollProgressElement : public QObject {
    Q_OBJECT

public:
    explicit ScrollProgressElement(ScrollHUDView* view);
    ScrollHUDView* view() const;
    QString value;
    QRectF frame; // in the view's coordinates
};

} // namespace Kestrune

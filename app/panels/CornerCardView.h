#pragma once

#include "app/common/InstrumentTheme.h"

#include <QImage>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>

namespace Kestrune {

class CardActionButton;
class CardBadgeView;
class CardCloseButton;
class CardHintLabel;
class CardMatteView;

// The content of one corner card: the thumbnail matte with its badge and close button, the
// first-run hint, the Copy, Edit and Pin buttons and the capture time. It draws and reports; the
// panel decides what a click does.
class CornerCardView : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal cornerRadius = 10;

    static constexpr int width = 214;
    static constexpr int height = 168;

    CornerCardView(const QImage& thumbnail, const QString& timestamp, const std::optional<QString>& hintText,
                   QWidget* parent = nullptr);

    std::function<void()> onCopy;
    std::function<void()> onEdit;
    std::function<void()> onThumbnailClick;
    std::function<void()> onPin;
    std::function<void()> onClose;
    std::function<void(bool hovered)> onHoverChanged;
    // A drag on the card's plate, outside its buttons and matte.
    std::function<void(QMouseEvent* event)> onDragRequest;

    CardMatteView* matte() const { return m_matte; }
    CardBadgeView* badge() const { return m_badge; }
    CardCloseButton* closeButton() const { return m_closeButton; }
    CardActionButton* copyButton() const { return m_copyButton; }
    CardActionButton* editButton() const { return m_editButton; }
    CardActionButton* pinButton() const { return m_pinButton; }
    CardHintLabel* hintLabel() const { return m_hintLabel; }
    const InstrumentTheme::MonoText& timestamp() const { return m_timestamp; }
    // Where the capture time is drawn.
    QRectF timestampRect() const;

    void setCopyConfirmed(bool confirmed);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void applyTheme();

    CardMatteView* m_matte;
    CardBadgeView* m_badge;
    CardCloseButton* m_closeButton;
    CardActionButton* m_copyButton;
    CardActionButton* m_editButton;
    CardActionButton* m_pinButton;
    CardHintLabel* m_hintLabel = nullptr;
    InstrumentTheme::MonoText m_timestamp;
    std::optional<QPointF> m_plateMouseDownPoint;
};

} // namespace Kestrune

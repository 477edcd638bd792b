#pragma once

#include <QString>
#include <QWidget>

class QVariantAnimation;

namespace Kestrune {

// The thin dark bar at the foot of the editor's stage that says, after an image has left the
// editor, that the work was done here: its text centred, a hairline along its top edge. Fades in
// and out over 0.25 s, at once when the desktop asks for reduced motion. Main thread only.
class ReceiptBarView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int fadeMilliseconds = 250;

    explicit ReceiptBarView(QWidget* parent = nullptr);

    static QString text();

    // Fades the bar in.
    void show();
    // Fades the bar out, then removes it from its parent and deletes it.
    void dismiss();

    qreal alpha() const { return m_alpha; }
    // Where the label and the hairline are, in the bar.
    QRect labelRect() const;
    QRect hairlineRect() const;
    QColor hairlineColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void animateAlpha(qreal to, bool removeAfter);
    void remove();

    QFont m_font;
    qreal m_alpha = 1;
    QVariantAnimation* m_animation = nullptr;
};

} // namespace Kestrune

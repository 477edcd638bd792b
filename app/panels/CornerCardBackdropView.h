#pragma once

#include <QPointer>
#include <QRegion>
#include <QWidget>

namespace Kestrune {

class CornerCardView;

// The corner card panel's transparent content. Only the card itself takes the pointer: the window's
// input region is the card's frame, so clicks on the rest of the panel reach the windows below.
class CornerCardBackdropView : public QWidget {
    Q_OBJECT

public:
    explicit CornerCardBackdropView(QWidget* parent = nullptr);

    void setCard(CornerCardView* card);
    CornerCardView* card() const { return m_card; }

    // Whether a point of this view belongs to the card; nothing does once the card is gone.
    bool hitsCard(QPoint point) const;
    // The region that takes input: the card's frame, or nothing.
    QRegion inputRegion() const;
    // The card's outline with its rounded corners, or nothing: the shape of the window where no
    // compositor shows transparent pixels as what lies behind them.
    QRegion cardShape() const;

private:
    QPointer<CornerCardView> m_card;
};

} // namespace Kestrune

#pragma once

#include <QRectF>
#include <QWidget>

namespace Kestrune {

class OverlayRootView;
class StoppedInputFilter;

// One display's cover: a frameless, override-redirect, full-screen top-level window that stays
// above everything and shows its root view. The window manager never sees it, so it takes the
// keyboard with an explicit grab while it is the key cover. Once shown, input made on it while
// Kestrune was stopped never reaches its root view (StoppedInputFilter).
class OverlayPanel : public QWidget {
    Q_OBJECT
public:
    OverlayPanel(quint32 displayID, const QRectF& displayBounds, OverlayRootView* rootView);
    ~OverlayPanel() override;

    quint32 displayID;
    QRectF displayBounds;
    OverlayRootView* rootView() const { return m_rootView; }

    bool isKey() const { return m_isKey; }
    // Takes the keyboard (and leaves it to no other cover).
    void makeKey();
    // Another cover became key.
    void resignKey();
    // Lets the keyboard go and unmaps the cover.
    void orderOut();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    OverlayRootView* m_rootView;
    StoppedInputFilter* m_stoppedInput = nullptr;
    bool m_isKey = false;
};

} // namespace Kestrune

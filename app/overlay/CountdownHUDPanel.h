#pragma once

#include "app/overlay/CountdownPlateView.h"
#include "platform/x11/EscapeKeyMonitor.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace Kestrune {

// The delayed capture's countdown panel: a dark plate above every window, never focused, at the
// top centre of the usable area of the screen under the pointer. While shown, Escape cancels:
// pressed in another application (seen by the global monitor, when there is one) or in ours (an
// application event filter, which swallows the press). Used once: shown, then dismissed.
class CountdownHUDPanel : public QWidget {
    Q_OBJECT
public:
    // `escapeCancels`: the global monitor was made, so the hint can offer Escape; the panel owns
    // it and listens from show() to dismiss().
    CountdownHUDPanel(qint64 seconds, bool escapeCancels,
                      std::unique_ptr<KestrunePlatform::EscapeKeyMonitor> globalMonitor = nullptr);
    ~CountdownHUDPanel() override;

    std::function<void()> onCancel;

    CountdownPlateView* plate() const { return m_plate; }
    bool dismissed() const { return m_dismissed; }
    bool monitorsInstalled() const { return m_localMonitorInstalled; }

    // Maps the panel and starts listening for Escape.
    void show();
    // Stops listening and unmaps the panel, once.
    void dismiss();

    static constexpr int topInset = 16;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void cancelRequested();

    CountdownPlateView* m_plate;
    std::unique_ptr<KestrunePlatform::EscapeKeyMonitor> m_globalMonitor;
    QMetaObject::Connection m_globalConnection;
    bool m_localMonitorInstalled = false;
    bool m_dismissed = false;
};

} // namespace Kestrune

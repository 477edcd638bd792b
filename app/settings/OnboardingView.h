#pragma once

#include "app/common/PermissionState.h"
#include "app/settings/OnboardingStep.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

namespace Kestrune {

class InstrumentButton;

// The guide's content, 420 points wide and as tall as its step needs, rebuilt for every step and
// whenever a permission changes on a step that shows it. Showing a step stores it as the resume
// marker. Watches both permissions every second. Main thread only.
class OnboardingView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int viewWidth = 420;
    static constexpr int pollMilliseconds = 1000;
    // Reads the screen-recording and the accessibility permission, in that order.
    using PermissionReader = std::function<std::pair<PermissionState, PermissionState>()>;

    explicit OnboardingView(OnboardingStep step, QWidget* parent = nullptr);

    // Called after every rebuild with the new size.
    std::function<void(QSize)> onHeightChanged;
    // Called when the user finishes or skips.
    std::function<void()> onExit;

    OnboardingStep step() const { return m_step; }
    // "1 OF 5" ... "5 OF 5".
    QString header() const;
    // The buttons shown, found by title; none when the step has no such button.
    InstrumentButton* button(const QString& title) const;
    bool polling() const { return m_pollTimer.isActive(); }
    void stopPolling() { m_pollTimer.stop(); }

    // Continue: shows the next step, if any.
    void advance();

    // Replaces how the permissions are read (tests); none restores the system's.
    static void setPermissionReader(PermissionReader reader);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void pollPermissions();
    void storeMarker() const;
    int addTitle(const QString& text, int y);
    int addParagraph(const QString& text, const QColor& color, int y);
    int addPermissionRow(PermissionState state, const QString& grantTitle, std::function<void()> grant, int y);
    int addChordRows(int y);
    int addButtonRow(int y);
    InstrumentButton* addButton(const QString& title, int style, std::function<void()> action);

    OnboardingStep m_step;
    QTimer m_pollTimer;
    PermissionState m_lastScreenRecording = PermissionState::denied;
    PermissionState m_lastAccessibility = PermissionState::denied;
    bool m_rebuilding = false;
};

} // namespace Kestrune

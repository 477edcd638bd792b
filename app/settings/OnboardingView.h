#pragma once

#include "app/common/PermissionState.h"
#include "app/settings/OnboardingStep.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

namespace Kestrune {

class InstrumentButton;

// The guide's content, 420 points wide and as tall as its step needs, rebuilt for every step and
// whenever a permission changes on a step that shows it. Showing a step stores it as the resume
// marker. Watches both permissions every second, without waiting for their answers (until the
// first is in it shows what the last guide was told). Main thread only.
class OnboardingView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int viewWidth = 420;
    static constexpr int pollMilliseconds = 1000;
    // Reads the screen-recording and the accessibility permission and hands them, in that order,
    // to the callback: at once or later on the main thread, never once the context object is gone.
    using PermissionReader = std::function<void(
        QObject* context, std::function<void(std::pair<PermissionState, PermissionState>)> done)>;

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

    // Replaces how the permissions are read (tests), forgetting what the last reader said; none
    // restores the system's.
    static void setPermissionReader(PermissionReader reader);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void readPermissions();
    void takePermissions(std::pair<PermissionState, PermissionState> read);
    void takeGrant(AccessibilityGrant grant);
    QString grantNote() const;
    void storeMarker() const;
    int addTitle(const QString& text, int y);
    int addParagraph(const QString& text, const QColor& color, int y);
    // The step's badge: `onText` in the accent when `on`, else `offText` beside the grant button.
    int addPermissionRow(bool on, const QString& onText, const QString& offText, const QString& grantTitle,
                         std::function<void()> grant, int y);
    int addChordRows(int y);
    int addButtonRow(int y);
    InstrumentButton* addButton(const QString& title, int style, std::function<void()> action);

    OnboardingStep m_step;
    QTimer m_pollTimer;
    PermissionState m_lastScreenRecording = PermissionState::denied;
    PermissionState m_lastAccessibility = PermissionState::denied;
    bool m_rebuilding = false;
    bool m_built = false;
    bool m_reading = false;  // a question to the reader is unanswered
    bool m_answered = false; // the reader answered at least once
    // What the last press of Grant Accessibility came to, said under the badge.
    std::optional<AccessibilityGrant> m_grant;
};

} // namespace Kestrune

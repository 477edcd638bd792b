#pragma once

#include "app/settings/OnboardingStep.h"

#include <QObject>
#include <QPointer>
#include <QRect>

class QWidget;

namespace Kestrune {

class OnboardingView;

// The guide's window: made for one step, sized to the view and kept inside the visible part of
// its screen with its top edge in place. Closing it by the user (Finish, Skip, the close button,
// Ctrl+W) completes the guide; any other close, such as quitting, keeps the resume marker so the
// next launch reopens at that step. At most one guide is open. Main thread only.
class OnboardingWindowController final : public QObject {
    Q_OBJECT

public:
    // At launch: resumes at a stored marker, else presents the guide unless it was completed.
    static void presentIfNeeded();
    // Opens the guide at a step, or brings the open guide forward (at the step it shows);
    // refused while a capture runs.
    static void open(OnboardingStep step);
    // The open guide, if any.
    static OnboardingWindowController* current();

    // Where a window of that frame goes inside the visible area: size and top edge kept where
    // they fit, the top at the area's top when the window is taller.
    static QRect fitted(const QRect& frame, const QRect& visible);

    ~OnboardingWindowController() override;

    QWidget* window() const { return m_window; }
    OnboardingView* view() const { return m_view; }
    bool userExitRecorded() const { return m_userExitRecorded; }
    // Closes the window as the close button does: the guide is completed.
    void performClose();

private:
    class Window;

    explicit OnboardingWindowController(OnboardingStep step);
    void fitToScreen();
    void closed();

    QPointer<QWidget> m_window;
    OnboardingView* m_view = nullptr;
    bool m_userExitRecorded = false;
    bool m_closed = false;
};

} // namespace Kestrune

/*
 * Runs the guide's window from launch to its end. A stored marker or the completion flag picks the
 * step, open() makes the one controller, and its constructor ties the view, the screens, the
 * shortcut and quitting to it. Closing and quitting both lead to closed(), which reads
 * m_userExitRecorded to choose between completing the guide and keeping its marker, so that flag
 * has to be set before the window closes. The controller owns the window and deletes itself
 * afterwards.
 */
#include "app/settings/OnboardingWindowController.h"

#include "app/capture/CaptureGate.h"
#include "app/common/Preferences.h"
#include "app/overlay/OverlayController.h"
#include "app/settings/OnboardingView.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"onboarding", message);
}

QPointer<OnboardingWindowController>& currentGuide()
{
    // Guarded, so it turns null by itself if the guide is destroyed by any route, and current()
    // cannot return a dead one.
    static QPointer<OnboardingWindowController> guide;
    return guide;
}

} // namespace

// The guide's top-level window; tells its controller when it closes and whether the user
// closed it.
class OnboardingWindowController::Window final : public QWidget {
public:
    explicit Window(OnboardingWindowController* controller)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
        , m_controller(controller)
    {
    }

protected:
    // Escape leaves the guide as its close button does; the keys a control of the guide takes
    // never reach here.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_controller) {
            m_controller->performClose();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void closeEvent(QCloseEvent* event) override
    {
        // The window manager's close button is the user's.
        if (event->spontaneous() && m_controller) {
            m_controller->m_userExitRecorded = true;
        }
        // The base class may still refuse the event, so the controller hears of the close only
        // once it is accepted. A close() called from code is not spontaneous, which is why
        // performClose and onExit set the flag themselves.
        QWidget::closeEvent(event);
        if (event->isAccepted() && m_controller) {
            m_controller->closed();
        }
    }

private:
    QPointer<OnboardingWindowController> m_controller;
};

void OnboardingWindowController::presentIfNeeded()
{
    // The marker is looked at before the completion flag: a guide reopened after completion and
    // cut short by quitting resumes too. A marker that names no step counts as none.
    const auto marker = Preferences::stringValue(Preferences::Key::onboardingStepMarker);
    const auto step = marker ? KestruneKit::fromRawValue<OnboardingStep>(*marker) : std::nullopt;
    if (step) {
        log(QStringLiteral("resuming at ") + *marker);
        open(*step);
        return;
    }
    if (Preferences::boolValue(Preferences::Key::onboardingCompleted).value_or(false)) {
        log(QStringLiteral("completed earlier, not presented"));
        return;
    }
    log(QStringLiteral("first launch, presenting the guide"));
    open(OnboardingStep::welcome);
}

void OnboardingWindowController::open(OnboardingStep step)
{
    if (CaptureGate::isBusy() || OverlayController::shared().isActive()) {
        log(QStringLiteral("open refused (capture in flight)"));
        return;
    }
    if (OnboardingWindowController* guide = current()) {
        guide->m_window->raise();
        guide->m_window->activateWindow();
        log(QStringLiteral("focused existing window"));
        return;
    }
    auto* guide = new OnboardingWindowController(step);
    currentGuide() = guide;
    guide->m_window->show();
    // The frame can include the title bar only once the window is shown, so the constructor's fit
    // is repeated here.
    guide->fitToScreen();
    guide->m_window->raise();
    guide->m_window->activateWindow();
    log(QStringLiteral("window opened at ") + KestruneKit::rawValue(step));
}

OnboardingWindowController* OnboardingWindowController::current()
{
    return currentGuide();
}

QRect OnboardingWindowController::fitted(const QRect& frame, const QRect& visible)
{
    // y grows downwards: the bottom stays inside the area where it can, and the top never rises
    // above the area's top, which wins for a window taller than the area.
    const int top = std::max(std::min(frame.top(), visible.bottom() + 1 - frame.height()), visible.top());
    // With a visible area from 0 to 999 and a window 420 wide at 800, the limit is 999 + 1 - 420 =
    // 580, so it moves to 580. A window wider than the area starts at the area's left edge.
    const int x = std::min(std::max(frame.left(), visible.left()),
                           std::max(visible.right() + 1 - frame.width(), visible.left()));
    return {QPoint(x, top), frame.size()};
}

OnboardingWindowController::OnboardingWindowController(OnboardingStep step)
    : QObject(qApp)
{
    m_window = new Window(this);
    m_window->setWindowTitle(QStringLiteral("Welcome"));
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_view = new OnboardingView(step, m_window);
    // onHeightChanged is not set yet, so the view's present size is taken directly.
    m_window->setFixedSize(m_view->size());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        m_window->move(available.center() - QPoint(m_view->width() / 2, m_view->height() / 2));
    }
    fitToScreen();

    QPointer<QWidget> window = m_window;
    QPointer<OnboardingWindowController> self(this);
    m_view->onHeightChanged = [self, window](QSize size) {
        if (!window || !self) {
            return;
        }
        // The top left corner is put back after the resize, so a step of another height grows or
        // shrinks at the bottom; the fit then moves the window only if it no longer fits.
        const QPoint topLeft = window->pos();
        window->setFixedSize(size);
        window->move(topLeft);
        self->fitToScreen();
    };
    m_view->onExit = [self] {
        if (self) {
            self->m_userExitRecorded = true;
            self->m_window->close();
        }
    };

    auto refit = [self] {
        if (self) {
            self->fitToScreen();
        }
    };
    auto watchScreen = [this, refit](QScreen* screen) {
        connect(screen, &QScreen::availableGeometryChanged, this, refit);
        connect(screen, &QScreen::geometryChanged, this, refit);
    };
    for (QScreen* screen : QGuiApplication::screens()) {
        watchScreen(screen);
    }
    connect(qApp, &QGuiApplication::screenAdded, this, [watchScreen, refit](QScreen* screen) {
        watchScreen(screen);
        refit();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, [self](QScreen*) {
        // After the screen is gone: the window has moved to another by then.
        QTimer::singleShot(0, self, [self] {
            if (self) {
                self->fitToScreen();
            }
        });
    });

    auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), m_window);
    closeKey->setContext(Qt::WindowShortcut);
    connect(closeKey, &QShortcut::activated, this, [this] { performClose(); });

    // Quitting closes no window: the guide was left, not ended, so its marker stays.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (!m_closed) {
            closed();
        }
    });
}

OnboardingWindowController::~OnboardingWindowController()
{
    // The window has no parent, so it is deleted here, and the view goes with it as its child.
    delete m_window;
}

void OnboardingWindowController::performClose()
{
    // Set first, because close() runs closeEvent, and with it closed(), before it returns.
    m_userExitRecorded = true;
    m_window->close();
}

void OnboardingWindowController::fitToScreen()
{
    if (!m_window) {
        return;
    }
    QScreen* screen = m_window->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    const QRect frame = m_window->frameGeometry();
    const QRect target = fitted(frame, screen->availableGeometry());
    if (target.topLeft() != frame.topLeft()) {
        m_window->move(target.topLeft());
    }
}

void OnboardingWindowController::closed()
{
    // Quitting can come while a closed guide still waits for its deletion, so the ending must run
    // only once.
    if (m_closed) {
        return;
    }
    m_closed = true;
    if (m_userExitRecorded) {
        Preferences::setBool(Preferences::Key::onboardingCompleted, true);
        // presentIfNeeded asks for the marker first, so a marker left here would bring a completed
        // guide back.
        Preferences::remove(Preferences::Key::onboardingStepMarker);
        log(QStringLiteral("window closed, guide marked complete"));
    } else {
        log(QStringLiteral("window closed without user exit, resume marker preserved"));
    }
    m_view->stopPolling();
    if (currentGuide() == this) {
        currentGuide() = nullptr;
    }
    // This can run inside the window's own close event, and the destructor deletes that window, so
    // deletion waits for the event loop.
    deleteLater();
}

} // namespace Kestrune

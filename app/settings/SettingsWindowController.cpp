/*
 * Opens, focuses and tears down the single settings window. A first show() builds a controller,
 * whose constructor creates the view, measures its panes, fixes the window's size from the tallest
 * one and wraps the view in the painted chrome; later calls find that controller through a shared
 * pointer and only bring its window forward. Pane changes travel back from the view through a
 * callback that retitles the chrome and the window. Every accepted close arrives in closed(),
 * which clears the shared pointer before it schedules the deletions.
 */
#include "app/settings/SettingsWindowController.h"

#include "app/capture/CaptureGate.h"
#include "app/common/InstrumentTheme.h"
#include "app/overlay/OverlayController.h"
#include "app/settings/SettingsView.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QShortcut>

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"settings", message);
}

// Returned by reference so that show() and closed() can assign to it. Being a QPointer, it also
// turns null by itself when the controller is destroyed along with the application.
QPointer<SettingsWindowController>& currentController()
{
    static QPointer<SettingsWindowController> controller;
    return controller;
}

} // namespace

// The window manager decorates the window; closing it by any means tells the controller.
class SettingsWindowController::Window final : public QWidget {
public:
    explicit Window(SettingsWindowController* controller)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                               | Qt::WindowMinimizeButtonHint)
        , m_controller(controller)
    {
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // The base class settles whether the close is accepted, so it runs before the check. The
        // controller is tested too, because this window has no parent and can outlive it.
        QWidget::closeEvent(event);
        if (event->isAccepted() && m_controller) {
            m_controller->closed();
        }
    }

private:
    QPointer<SettingsWindowController> m_controller;
};

SettingsChromeView::SettingsChromeView(SettingsView* content, const QString& title, int width, int height, QWidget* parent)
    : QWidget(parent)
    , m_content(content)
    , m_title(new QLabel(title, this))
{
    setGeometry(0, 0, width, height);
    // Reparenting hands the view to the chrome, so deleting the window later frees the view as
    // well.
    content->setParent(this);
    content->setGeometry(0, titleBand, width, std::max(0, height - titleBand));
    m_title->setFont(InstrumentTheme::displayFont(15, QFont::DemiBold));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setGeometry(0, 14, width, 20);
    m_title->setAccessibleName(title);
}

void SettingsChromeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool light = InstrumentTheme::isLight(*this);
    painter.fillRect(rect(), InstrumentTheme::chromeGround.resolve(light));
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(light), 1));
    // A one-pixel line centred on y = 47.5 fills exactly the band's last row, just above the
    // content that starts at 48.
    painter.drawLine(QPointF(0, titleBand - 0.5), QPointF(width(), titleBand - 0.5));
    // The title's colour is resolved again at each paint, so it follows a switch between light and
    // dark.
    QPalette palette = m_title->palette();
    palette.setColor(QPalette::WindowText, InstrumentTheme::textPrimary.resolve(light));
    m_title->setPalette(palette);
}

void SettingsChromeView::resizeEvent(QResizeEvent*)
{
    m_content->setGeometry(0, titleBand, width(), std::max(0, height() - titleBand));
    m_title->setGeometry(0, 14, width(), 20);
}

// For a tallest pane of 700 and a visible height of 600, content is 748, cap is 576 and the window
// gets 576, so capped() is true. A negative pane height counts as 0.
SettingsWindowController::Height SettingsWindowController::windowHeight(int tallestPane, std::optional<int> visibleHeight)
{
    Height height;
    height.content = SettingsChromeView::titleBand + std::max(0, tallestPane);
    height.cap = std::max(200, visibleHeight.value_or(height.content) - 24);
    height.window = std::min(height.cap, height.content);
    return height;
}

void SettingsWindowController::show()
{
    // Tested before the lookup below, so a window that is already open is not raised during a
    // capture either.
    if (CaptureGate::isBusy() || OverlayController::shared().isActive()) {
        log(QStringLiteral("open refused (capture in flight)"));
        return;
    }
    if (SettingsWindowController* controller = current()) {
        QWidget* window = controller->m_window;
        if (window->isMinimized()) {
            window->showNormal();
            log(QStringLiteral("restored minimized window"));
        }
        window->raise();
        window->activateWindow();
        log(QStringLiteral("focused existing window"));
        return;
    }
    auto* controller = new SettingsWindowController();
    currentController() = controller;
    controller->m_window->show();
    controller->m_window->raise();
    controller->m_window->activateWindow();
    log(QStringLiteral("window opened"));
}

// Null before the first show() and again as soon as closed() has run, even while the old
// controller still awaits its deletion.
SettingsWindowController* SettingsWindowController::current()
{
    return currentController();
}

SettingsWindowController::SettingsWindowController()
    : QObject(qApp)
{
    m_view = new SettingsView();
    const auto heights = m_view->paneHeights();
    // With no panes max_element would return the end iterator, which must not be dereferenced.
    const int tallest = heights.empty() ? 0 : *std::max_element(heights.begin(), heights.end());
    const QScreen* screen = QGuiApplication::primaryScreen();
    const Height height = windowHeight(tallest, screen ? std::optional(screen->availableGeometry().height()) : std::nullopt);
    if (height.capped()) {
        log(QStringLiteral("content capped to %1 of %2 (scrolling)").arg(height.cap).arg(height.content));
    }
    const QString title = SettingsSidebarView::title(m_view->currentPane());
    m_window = new Window(this);
    m_chrome = new SettingsChromeView(m_view, title, SettingsView::width, height.window, m_window);
    m_window->setWindowTitle(title);
    // Sized once for the tallest pane, so switching panes never resizes the window.
    m_window->setFixedSize(SettingsView::width, height.window);
    if (screen) {
        const QRect available = screen->availableGeometry();
        m_window->move(available.center() - QPoint(SettingsView::width / 2, height.window / 2));
    }

    // The callback holds guarded pointers instead of the controller, so a pane change during
    // teardown skips whatever is already gone.
    QPointer<SettingsChromeView> chrome = m_chrome;
    QPointer<QWidget> window = m_window;
    m_view->onPaneChange = [chrome, window](SettingsPane pane) {
        const QString paneTitle = SettingsSidebarView::title(pane);
        if (chrome) {
            chrome->title()->setText(paneTitle);
            chrome->title()->setAccessibleName(paneTitle);
        }
        if (window) {
            window->setWindowTitle(paneTitle);
        }
    };
    // Ctrl+W closes; with Shift or Alt it is another key.
    auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), m_window);
    connect(closeKey, &QShortcut::activated, this, &SettingsWindowController::performClose);
}

void SettingsWindowController::performClose()
{
    if (m_window) {
        // Goes through close() so that the shortcut takes the same closeEvent path as the frame's
        // button.
        m_window->close();
    }
}

void SettingsWindowController::closed()
{
    log(QStringLiteral("window closed"));
    // Cleared at once, so a show() that comes before the deferred deletion builds a new window
    // instead of raising the dying one. The comparison keeps a late call from an old controller
    // from dropping its successor.
    if (currentController() == this) {
        currentController() = nullptr;
    }
    if (m_window) {
        // Deletion is deferred because this runs inside the window's own closeEvent, which still
        // has to return.
        m_window->deleteLater();
    }
    deleteLater();
}

} // namespace Kestrune

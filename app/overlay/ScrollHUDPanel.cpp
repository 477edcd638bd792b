/*
 * Takes the end control from first show to dismissal. Clicks, accessibility presses and Escape
 * meet in requestEnd, which passes the request on under the stitch latch and then updates the
 * view, so a request and the start of stitching cannot overlap. Worker threads may set the latch
 * directly, so m_stitching, the main thread's own flag, can lag behind it. The constructor sets up
 * the callbacks and the position, show adds the Escape sources, and dismiss takes the sources and
 * the click callback away again.
 */
#include "app/overlay/ScrollHUDPanel.h"

#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/ScrollEndElement.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/EscapeKeyGrab.h"
#include "platform/x11/EscapeKeyMonitor.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace {

void log(const QString& message) { KestrunePlatform::SystemLog::write(u"capture", message); }

// An empty optional stands for the desktop's own sources, which show() then picks through
// value_or.
std::optional<ScrollHUDPanel::EscapeSources>& installedSources()
{
    static std::optional<ScrollHUDPanel::EscapeSources> sources;
    return sources;
}

std::optional<QRectF> visibleFrameFor(const QRectF& area)
{
    QScreen* chosen = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) {
        // The first screen in Qt's list that overlaps wins, even if a later one holds more of the
        // window.
        if (QRectF(screen->geometry()).intersects(area)) {
            chosen = screen;
            break;
        }
    }
    if (chosen == nullptr) {
        chosen = QGuiApplication::primaryScreen();
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    return QRectF(chosen->availableGeometry());
}

QPoint wholePoints(QPointF p)
{
    return QPoint(static_cast<int>(std::lround(p.x())), static_cast<int>(std::lround(p.y())));
}

} // namespace

bool ScrollHUDPanel::StitchLatch::began()
{
    // std::mutex is not recursive: code that already holds the lock, such as requestEnd, reads
    // stitchingBegan directly instead of calling this.
    std::lock_guard guard(lock);
    return stitchingBegan;
}

void ScrollHUDPanel::StitchLatch::markBegan()
{
    std::lock_guard guard(lock);
    stitchingBegan = true;
}

void ScrollHUDPanel::StitchLatch::clear()
{
    std::lock_guard guard(lock);
    stitchingBegan = false;
}

ScrollHUDPanel::EscapeSources ScrollHUDPanel::EscapeSources::system()
{
    return {[] { return KestrunePlatform::EscapeKeyGrab::create(); },
            [] { return KestrunePlatform::EscapeKeyMonitor::create(); }};
}

void ScrollHUDPanel::setEscapeSources(std::optional<EscapeSources> sources) { installedSources() = std::move(sources); }

ScrollHUDPanel::ScrollHUDPanel(QRectF windowFrame)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint
                           | Qt::WindowDoesNotAcceptFocus)
    , m_hudView(new ScrollHUDView(this))
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Kestrune scrolling capture"));
    resize(m_hudView->size());

    // The callbacks hold the panel through a QPointer, so a call after it is gone answers false.
    QPointer<ScrollHUDPanel> weak(this);
    m_hudView->onEndClick = [weak] { return weak ? weak->requestEnd() : false; };
    m_hudView->onEndControlActionable = [weak] { return weak ? !weak->m_stitchLatch->began() : false; };
    ScrollEndElement* end = m_hudView->endElement();
    // Looks up onEndClick at each press, so clearing it in dismiss() disarms the accessible button
    // as well.
    end->onPress = [view = m_hudView] { return view->onEndClick ? view->onEndClick() : false; };
    end->isActionable = m_hudView->onEndControlActionable;

    // Comes after resize, since placement works from the panel's size.
    move(wholePoints(placement(windowFrame, size(), visibleFrameFor(windowFrame))));
}

ScrollHUDPanel::~ScrollHUDPanel()
{
    if (m_localMonitorInstalled) {
        qApp->removeEventFilter(this);
    }
}

QPointF ScrollHUDPanel::placement(const QRectF& windowFrame, QSizeF panel, std::optional<QRectF> visible)
{
    const double centre = windowFrame.x() + windowFrame.width() / 2;
    const double below = windowFrame.y() + windowFrame.height() + gapBelowWindow;
    if (!visible) {
        return {centre - panel.width() / 2, below};
    }
    // Below the window if the panel fits there, else in the top right corner. A window at (100,
    // 100) of 800 by 600 with a 320 by 80 panel gives centre 500 and below 712. In a 1920 by 1080
    // area at the origin the panel goes to (340, 712); in one of 1366 by 768 its bottom, 792, is
    // too low and it goes to (1030, 16).
    if (visible->y() + visible->height() >= below + panel.height()) {
        const double x = std::min(visible->x() + visible->width() - panel.width(),
                                  std::max(centre - panel.width() / 2, visible->x()));
        return {x, below};
    }
    return {visible->x() + visible->width() - cornerInset - panel.width(), visible->y() + cornerInset};
}

qreal ScrollHUDPanel::targetWidth(const std::optional<KestruneKit::ScrollProgress>& progress, std::optional<qreal> limit)
{
    const qreal text = progress ? ScrollHUDView::textWidth(
                                      ScrollHUDView::progressText(*progress, ScrollHUDView::TextStyle::full))
                                : 0;
    // 48 equals the three insets of 16 that ScrollHUDView::progressTextRect subtracts, so a panel
    // this wide shows the full text uncut. Text 210.4 and title 150 give 409.
    qreal target = std::ceil(text + ScrollHUDView::textWidth(ScrollHUDView::title) + 48);
    target = std::clamp<qreal>(target, ScrollHUDView::initialWidth, maximumWidth);
    // The limit is applied last and may undercut the minimum: a limit of 300 gives 300, not 320.
    return limit ? std::min(target, *limit) : target;
}

QPointF ScrollHUDPanel::keptInside(QRectF panel, const QRectF& visible)
{
    const double right = visible.x() + visible.width();
    const double bottom = visible.y() + visible.height();
    // The inner max lets the left edge win when the panel is wider than the area. A panel 320 wide
    // at 1700, in an area from 0 to 1920, moves to 1600.
    const double x = std::min(std::max(right - panel.width(), visible.x()), std::max(panel.x(), visible.x()));
    const double y = std::min(std::max(bottom - panel.height(), visible.y()), std::max(panel.y(), visible.y()));
    return {x, y};
}

std::optional<QRectF> ScrollHUDPanel::visibleArea() const
{
    QScreen* s = screen();
    if (s == nullptr) {
        s = QGuiApplication::primaryScreen();
    }
    return s ? std::optional<QRectF>(QRectF(s->availableGeometry())) : std::nullopt;
}

void ScrollHUDPanel::show()
{
    QWidget::show();
    raise();
    // The filter catches Escape sent to this application's own windows, whichever source is found
    // below.
    qApp->installEventFilter(this);
    m_localMonitorInstalled = true;

    const EscapeSources sources = installedSources().value_or(EscapeSources::system());
    QPointer<ScrollHUDPanel> weak(this);
    m_escapeGrab = sources.grab ? sources.grab() : nullptr;
    if (m_escapeGrab) {
        connect(m_escapeGrab.get(), &KestrunePlatform::EscapeKeyGrab::escapePressed, this, [weak] {
            if (weak) {
                weak->requestEnd();
            }
        });
        // With a grab no monitor is created, so one key press is not reported by both.
        return;
    }
    log(QStringLiteral("Escape key grab creation failed, falling back to non-consuming global monitor (the target "
                       "app will also receive Escape)"));
    m_globalMonitor = sources.monitor ? sources.monitor() : nullptr;
    if (m_globalMonitor) {
        connect(m_globalMonitor.get(), &KestrunePlatform::EscapeKeyMonitor::escapePressed, this, [weak] {
            if (weak) {
                weak->requestEnd();
            }
        });
    }
}

void ScrollHUDPanel::setOnEndRequest(std::function<void()> callback)
{
    m_onEndRequest = std::move(callback);
    // An end requested earlier is delivered to the new callback, unless stitching has begun. The
    // callback runs with the latch locked, so it must not lock the latch itself, for instance
    // through beginStitching.
    if (m_endRequested && m_onEndRequest) {
        std::lock_guard guard(m_stitchLatch->lock);
        if (!m_stitchLatch->stitchingBegan) {
            m_onEndRequest();
        }
    }
}

bool ScrollHUDPanel::requestEnd()
{
    const QString ignored = QStringLiteral("end control pressed during stitch, ignored");
    if (m_stitching) {
        log(ignored);
        return false;
    }
    // Turns back a callback that leads here again, before the same thread tries to lock the mutex
    // a second time.
    if (m_sendingEndRequest) {
        return false;
    }
    m_sendingEndRequest = true;
    bool repeated = false;
    {
        std::unique_lock guard(m_stitchLatch->lock);
        // Asked in addition to m_stitching because a worker can mark the latch before setStitching
        // runs on the main thread.
        if (m_stitchLatch->stitchingBegan) {
            guard.unlock();
            log(ignored);
            m_sendingEndRequest = false;
            return false;
        }
        repeated = m_endRequested;
        // Remembered even without a callback, so that setOnEndRequest can deliver it later.
        m_endRequested = true;
        if (m_onEndRequest) {
            m_onEndRequest();
        }
    }
    log(repeated ? QStringLiteral("user repeated the scroll end request") : QStringLiteral("user requested scroll end"));
    // A repeat reaches the callback again but changes nothing on display, so there is nothing to
    // redraw or report.
    if (!repeated) {
        m_hudView->endRequested = true;
        m_hudView->update();
        m_hudView->refreshAccessibility();
        postEndValueChanged();
    }
    m_sendingEndRequest = false;
    return true;
}

void ScrollHUDPanel::beginStitching() { setStitching(true); }

void ScrollHUDPanel::resumeCapturing() { setStitching(false); }

void ScrollHUDPanel::setStitching(bool on)
{
    if (m_dismissed) {
        return;
    }
    m_stitching = on;
    if (on) {
        m_stitchLatch->markBegan();
    } else {
        m_stitchLatch->clear();
    }
    // View and element get the new state before the event is posted, so a reader that asks back on
    // receiving it finds the new value.
    m_hudView->stitching = on;
    m_hudView->endElement()->isEnabled = !on;
    m_hudView->update();
    m_hudView->refreshAccessibility();
    postEndValueChanged();
}

void ScrollHUDPanel::dismiss()
{
    if (m_dismissed) {
        return;
    }
    m_dismissed = true;
    log(QStringLiteral("scroll HUD dismissed"));
    // The grab goes first: a leaked grab would take Escape from the whole desktop.
    giveEscapeBack();
    if (m_localMonitorInstalled) {
        qApp->removeEventFilter(this);
        m_localMonitorInstalled = false;
    }
    m_onEndRequest = nullptr;
    m_hudView->onEndClick = nullptr;
    hide();
}

void ScrollHUDPanel::giveEscapeBack()
{
    // A second call finds both sources empty and does nothing. The event filter stays, so Escape
    // in this application's own windows still requests the end.
    if (m_escapeGrab) {
        log(QStringLiteral("scroll HUD gave Escape back"));
    }
    m_escapeGrab.reset();
    m_globalMonitor.reset();
}

void ScrollHUDPanel::fitWidth()
{
    const std::optional<QRectF> visible = visibleArea();
    const qreal target = targetWidth(m_hudView->progress(),
                                     visible ? std::optional<qreal>(visible->width() - 32) : std::nullopt);
    if (width() >= target) {
        return;
    }
    const int newWidth = static_cast<int>(std::ceil(target));
    // Grows evenly to both sides: a panel at x 340, 320 wide, has its centre at 500 and starts at
    // 300 once it is 400 wide.
    const double centre = x() + width() / 2.0;
    setGeometry(static_cast<int>(std::lround(centre - newWidth / 2.0)), y(), newWidth, height());
    m_hudView->resize(newWidth, m_hudView->height());
    m_hudView->refreshAccessibility();
}

void ScrollHUDPanel::keepOnScreen()
{
    const std::optional<QRectF> visible = visibleArea();
    if (!visible) {
        return;
    }
    const QPoint kept = wholePoints(keptInside(QRectF(geometry()), *visible));
    if (kept != pos()) {
        move(kept);
        m_hudView->refreshAccessibility();
    }
}

void ScrollHUDPanel::postEndValueChanged()
{
    ScrollEndElement* end = m_hudView->endElement();
    // Reads the panel's own flags, so callers set m_stitching or m_endRequested before posting.
    QAccessibleValueChangeEvent changed(end, m_stitching ? QStringLiteral("stitching")
                                             : m_endRequested ? QStringLiteral("ending")
                                                              : QStringLiteral("capturing"));
    AccessibilityNotifications::post(&changed);
}

bool ScrollHUDPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_dismissed && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // The answer is ignored: Escape is swallowed even when the request is refused, as during
        // stitching.
        requestEnd();
        return true; // consumed: the Escape that ends the capture closes nothing else
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace Kestrune

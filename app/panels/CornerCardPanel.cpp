/*
 * Runs one corner card from its slide-in to the return of its session holder. The constructor
 * wires the view's callbacks and the drag source to this panel, and present() seats the card,
 * slides it in and starts a countdown. Hover, copy and drag each pause that countdown and try to
 * resume it on ending; resumeDwell() lets it run again once no hold is left. Expiry, close, editor
 * and a successful pin meet in slideOut(), which leads to finishDismissal(), where the holder is
 * released and deletion is queued. Callbacks that can outlive the panel hold a QPointer and test
 * it first.
 */
#include "app/panels/CornerCardPanel.h"

#include "app/capture/CaptureSessionStore.h"
#include "app/panels/CardActionButton.h"
#include "app/panels/CardBadgeView.h"
#include "app/panels/CardCloseButton.h"
#include "app/panels/CardDragOut.h"
#include "app/panels/CardMatteView.h"
#include "app/panels/CornerCardBackdropView.h"
#include "app/panels/CornerCardView.h"
#include "app/common/InstrumentTheme.h"
#include "kit/image/ExportEncoder.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/Compositor.h"
#include "platform/x11/WindowStates.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QtConcurrent>

#include <algorithm>

namespace Kestrune {

CornerCardPanel::Seams& CornerCardPanel::seams()
{
    // One instance serves every card, handed out by reference so that a function installed here is
    // seen by cards already on screen. Either member may be empty and is tested before it is
    // called.
    static Seams seams;
    return seams;
}

CornerCardPanel::CornerCardPanel(quint32 displayKey, std::shared_ptr<CaptureSession> session,
                                 ClipboardHandover initialClipboard, const QImage& thumbnail, const QString& timestamp,
                                 const std::optional<QString>& hintText, DragOut dragOut, std::shared_ptr<CardClock> clock)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_displayKey(displayKey)
    , m_session(std::move(session))
    , m_clock(std::move(clock))
    , m_initialClipboard(initialClipboard)
    , m_compositing(KestrunePlatform::Compositor::running())
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    // Closing the window must not delete the object: the end of a slide-out queues the deletion
    // itself through deleteLater().
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Kestrune card"));
    // A card is part of the tool, not a window of its own for taskbars and pagers to list.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // winId() makes Qt create the native window now, so there is an X window id to pass on
        // before the first show().
        KestrunePlatform::skipTaskbarAndPager(static_cast<std::uint32_t>(winId()));
    }

    m_backdrop = new CornerCardBackdropView(this);
    m_cardView = new CornerCardView(thumbnail, timestamp, hintText, m_backdrop);
    m_backdrop->setCard(m_cardView);

    const QPointer<CornerCardPanel> weak(this);
    m_cardView->onCopy = [weak] { if (weak) { weak->copyPNG(); } };
    m_cardView->onEdit = [weak] { if (weak) { weak->openEditor(QStringLiteral("edit")); } };
    m_cardView->onThumbnailClick = [weak] { if (weak) { weak->openEditor(QStringLiteral("thumbnail")); } };
    m_cardView->onPin = [weak] { if (weak) { weak->pin(); } };
    m_cardView->onClose = [weak] { if (weak) { weak->closeCard(); } };
    m_cardView->onHoverChanged = [weak](bool hovered) { if (weak) { weak->hoverChanged(hovered); } };

    // One drag source serves both the thumbnail matte and the plate around it, so either way of
    // starting a drag goes through the same dwell hold in dragBegan() and dragEnded().
    auto* dragOutSource = new CardDragOut(m_cardView->matte(), std::move(dragOut));
    dragOutSource->onDragWillBegin = [weak] { if (weak) { weak->dragBegan(); } };
    dragOutSource->onDragEnded = [weak] { if (weak) { weak->dragEnded(); } };
    const QPointer<CardDragOut> weakDrag(dragOutSource);
    m_cardView->matte()->onDragOut = [weakDrag](QMouseEvent*) { if (weakDrag) { weakDrag->beginDragOut(); } };
    m_cardView->onDragRequest = [weakDrag](QMouseEvent*) { if (weakDrag) { weakDrag->beginDragOut(); } };

    // The capture was already put on the clipboard before the card opened, so the button starts
    // out confirmed. The flag leaves the reset timer to present(), so the confirmation time is not
    // spent before the card is shown.
    if (m_initialClipboard == ClipboardHandover::write) {
        m_cardView->setCopyConfirmed(true);
        m_pendingInitialCopyConfirmation = true;
    }
    // Called once by hand because the scan may have completed before the observer is added; later
    // changes arrive through the observer.
    updateBadge();
    m_scanObserverToken = m_session->addObserver([weak](CaptureSession&) {
        if (weak) {
            weak->updateBadge();
        }
    });
}

CornerCardPanel::~CornerCardPanel()
{
    // A card torn down without its slide-out still owes the store its holder.
    if (m_scanObserverToken) {
        m_session->removeObserver(*m_scanObserverToken);
    }
    // After a normal dismissal finishDismissal() has set this flag already, so the holder is not
    // given back a second time.
    if (!m_released) {
        m_released = true;
        CaptureSessionStore::shared().release(m_session->id());
    }
}

QRect CornerCardPanel::cardFrame(const QScreen& screen)
{
    // The available area leaves out panels and docks, and the card keeps 16 pixels from its right
    // and bottom edges. With an available area of 1920 x 1040 at the origin, the card lies at x =
    // 1920 - 16 - 214 = 1690 and y = 1040 - 16 - 168 = 856.
    const QRect visible = screen.availableGeometry();
    return QRect(visible.x() + visible.width() - 16 - CornerCardView::width,
                 visible.y() + visible.height() - 16 - CornerCardView::height, CornerCardView::width, CornerCardView::height);
}

QRect CornerCardPanel::panelFrame(const QScreen& screen)
{
    // The window is larger than the card, leaving room around it for the shadow and the slide. It
    // runs to the right edge of the full screen, not of the available area. For a card at (1690,
    // 856) on a 1920 pixel wide screen, x is 1646, the bottom is 856 + 168 + 60 = 1084, the top is
    // 828 and the width is 274.
    const QRect card = cardFrame(screen);
    const QRect full = screen.geometry();
    const int x = card.x() - cardInsetX;
    const int bottom = card.y() + card.height() + cardInsetY; // one past the last row
    return QRect(x, bottom - panelHeight, full.x() + full.width() - x, panelHeight);
}

QString CornerCardPanel::describeFrame(const QRect& frame)
{
    // Flips y around the bottom of the primary screen. With a primary screen 1080 high at the
    // origin, a 214 x 168 card at (1690, 856) reads {{1690, 56}, {214, 168}}, since 1080 - (856 +
    // 168) = 56. Without a primary screen the flip height is 0.
    const QScreen* primary = QGuiApplication::primaryScreen();
    const int flipHeight = primary != nullptr ? primary->geometry().y() + primary->geometry().height() : 0;
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(frame.x())
        .arg(flipHeight - (frame.y() + frame.height()))
        .arg(frame.width())
        .arg(frame.height());
}

bool CornerCardPanel::reducesMotion()
{
    return InstrumentTheme::reducesMotion();
}

std::optional<double> CornerCardPanel::dwellRemaining() const
{
    // Empty while the countdown is paused or stopped, as both clear the deadline. A deadline
    // already passed reads as 0, not as a negative number.
    if (!m_dwellDeadline) {
        return std::nullopt;
    }
    return std::max(*m_dwellDeadline - m_clock->now(), 0.0);
}

QString CornerCardPanel::sessionTag() const
{
    return QStringLiteral("session ") + m_session->id8();
}

void CornerCardPanel::log(const QString& message) const
{
    KestrunePlatform::SystemLog::write(u"card", message);
}

void CornerCardPanel::moveCard(QPoint origin)
{
    // The card moves first, so that the mask is asked for with the card already in its new place.
    m_cardView->move(origin);
    // Only the card takes the pointer; the rest of the panel lets clicks through to what lies below.
    // Without a compositor the square corners would show black: the window is cut to the card's
    // rounded outline instead.
    setMask(m_compositing ? m_backdrop->inputRegion() : m_backdrop->cardShape());
}

void CornerCardPanel::present(QScreen* screen)
{
    m_seatScreen = screen;
    const QRect panel = panelFrame(*screen);
    const QRect card = cardFrame(*screen);
    setGeometry(panel);
    m_backdrop->setGeometry(0, 0, panel.width(), panel.height());
    // The resting place in panel coordinates, which must agree with cardFrame(): y = 256 - 60 -
    // 168 = 28, and a panel top of 828 plus 28 gives the card's 856.
    const QPoint rest(cardInsetX, panelHeight - cardInsetY - CornerCardView::height);

    if (reducesMotion()) {
        moveCard(rest);
        show();
    } else {
        // The card is placed just past the panel's right edge before show(), so it does not flash
        // at its resting place. No start value is set on the animation, so it starts from this
        // position.
        moveCard(QPoint(panel.width(), rest.y()));
        show();
        auto* slide = new QPropertyAnimation(m_cardView, "pos", this);
        slide->setDuration(slideMilliseconds);
        slide->setEasingCurve(InstrumentTheme::easeOut());
        slide->setEndValue(rest);
        connect(slide, &QVariantAnimation::valueChanged, this, [this] { setMask(m_backdrop->inputRegion()); });
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    }
    raise();

    startDwell(dwellSeconds);

    if (m_pendingInitialCopyConfirmation) {
        m_pendingInitialCopyConfirmation = false;
        // A new generation ties the reset to this confirmation; a copy clicked in the meantime
        // raises the number again and makes this reset void. Passing false means the confirmation
        // does not hold the dwell, which is already counting down.
        m_copyGeneration += 1;
        scheduleCopyReset(false, m_copyGeneration);
        log(QStringLiteral("opened copied-to-clipboard (%1)").arg(sessionTag()));
    }
    log(QStringLiteral("shown (%1, slot 0, card %2)").arg(sessionTag(), describeFrame(card)));
}

void CornerCardPanel::startDwell(double seconds)
{
    // The old timer is dropped before a new one is scheduled, so one countdown runs at a time. The
    // deadline is kept beside the timer because pauseDwell() and dwellRemaining() work out the
    // time left from it.
    m_dwellTimer.reset();
    m_dwellDeadline = m_clock->now() + seconds;
    const QPointer<CornerCardPanel> weak(this);
    m_dwellTimer = m_clock->schedule(seconds, [weak] {
        if (!weak || weak->m_dismissing) {
            return;
        }
        weak->log(QStringLiteral("dwell expired (%1)").arg(weak->sessionTag()));
        weak->slideOut(QStringLiteral("dwell"));
    });
}

void CornerCardPanel::pauseDwell(const QString& reason)
{
    // A second hold finds no running countdown and returns, which keeps the time saved by the
    // first one.
    if (!m_dwellDeadline || !m_dwellTimer) {
        return;
    }
    // At least half a second is kept, so a card caught with 0.2 s left does not vanish the moment
    // the hold ends.
    const double remaining = std::max(*m_dwellDeadline - m_clock->now(), 0.5);
    m_pausedDwellRemaining = remaining;
    m_dwellTimer.reset();
    m_dwellDeadline.reset();
    log(QStringLiteral("%1 paused dwell (%2s left, %3)").arg(reason, QString::asprintf("%.1f", remaining), sessionTag()));
}

void CornerCardPanel::resumeDwell(const QString& reason)
{
    // The countdown restarts when the last hold ends. Say hover pauses with 4 s left and Copy is
    // clicked: when the pointer leaves, the copy still blocks the restart, and the end of the
    // confirmation then resumes the 4 s. Callers must therefore clear their own flag before
    // calling this.
    if (m_dismissing || m_isHovered || m_copyHoldsDwell || m_dragHoldsDwell || m_dwellTimer || !m_pausedDwellRemaining) {
        return;
    }
    const double remaining = *m_pausedDwellRemaining;
    m_pausedDwellRemaining.reset();
    startDwell(remaining);
    log(QStringLiteral("%1 resumed dwell (%2s left, %3)").arg(reason, QString::asprintf("%.1f", remaining), sessionTag()));
}

void CornerCardPanel::stopDwell()
{
    // Unlike a pause, this also drops the saved time, so a later resumeDwell() has nothing to
    // restart.
    m_dwellTimer.reset();
    m_dwellDeadline.reset();
    m_pausedDwellRemaining.reset();
}

void CornerCardPanel::hoverChanged(bool hovered)
{
    // Recorded before resumeDwell() runs, because that method refuses to restart while this is
    // true.
    m_isHovered = hovered;
    if (m_dismissing) {
        return;
    }
    m_cardView->closeButton()->setVisible(hovered);
    if (hovered) {
        pauseDwell(QStringLiteral("hover"));
    } else {
        resumeDwell(QStringLiteral("hover"));
    }
}

void CornerCardPanel::slideOut(const QString& reason)
{
    if (m_dismissing) {
        return;
    }
    // Set before anything else, since the flag shuts out a second dismissal, further card actions
    // and a restart of the dwell. It also limits onDismissBegan to one call.
    m_dismissing = true;
    m_cardView->setAttribute(Qt::WA_TransparentForMouseEvents);
    stopDwell();
    m_copyConfirmationTimer.reset();
    if (m_scanObserverToken) {
        m_session->removeObserver(*m_scanObserverToken);
        m_scanObserverToken.reset();
    }
    log(QStringLiteral("sliding out (%1, %2)").arg(reason, sessionTag()));
    if (onDismissBegan) {
        onDismissBegan(this);
    }
    if (reducesMotion()) {
        finishDismissal();
        return;
    }
    auto* slide = new QPropertyAnimation(m_cardView, "pos", this);
    slide->setDuration(slideMilliseconds);
    slide->setEasingCurve(InstrumentTheme::easeOut());
    // Moves the card right by the panel's full width at its current height; the panel window
    // itself stays where it is.
    slide->setEndValue(QPoint(width(), m_cardView->y()));
    connect(slide, &QVariantAnimation::valueChanged, this, [this] { setMask(m_backdrop->inputRegion()); });
    const QPointer<CornerCardPanel> weak(this);
    connect(slide, &QAbstractAnimation::finished, this, [weak] {
        if (weak) {
            weak->finishDismissal();
        }
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void CornerCardPanel::finishDismissal()
{
    hide();
    if (!m_released) {
        // Marked before the call to the store, so that the destructor, which runs later, skips its
        // own release.
        m_released = true;
        CaptureSessionStore::shared().release(m_session->id());
    }
    // Deletion waits for the event loop. With reduced motion this runs inside the click handler of
    // one of the card's own children, which still has to return.
    deleteLater();
}

void CornerCardPanel::openEditor(const QString& source)
{
    if (m_dismissing) {
        return;
    }
    log(QStringLiteral("%1 opened editor (%2)").arg(source, sessionTag()));
    // The session is passed on while the card still has its holder; the release comes at the end
    // of the slide-out.
    if (seams().openEditor) {
        seams().openEditor(m_session);
    }
    slideOut(QStringLiteral("editor"));
}

void CornerCardPanel::pin()
{
    if (m_dismissing) {
        return;
    }
    // An unset function counts as a refusal. The card then stays and its dwell is left as it was.
    if (seams().pin && seams().pin(m_session)) {
        log(QStringLiteral("pinned to screen (%1)").arg(sessionTag()));
        slideOut(QStringLiteral("pin"));
        return;
    }
    log(QStringLiteral("pin refused, card stays (%1)").arg(sessionTag()));
}

void CornerCardPanel::closeCard()
{
    if (m_dismissing) {
        return;
    }
    log(QStringLiteral("close clicked (%1)").arg(sessionTag()));
    slideOut(QStringLiteral("close"));
}

void CornerCardPanel::copyPNG()
{
    if (m_dismissing || m_released) {
        return;
    }
    // The ticket is taken at the click, before the encoding starts, and finished once the PNG
    // bytes exist.
    const ClipboardHandoverTicket ticket = ClipboardHandoverTicket::begin();
    m_copyGeneration += 1;
    const int generation = m_copyGeneration;
    // The hold spans both the encoding and the confirmation, so the card does not expire while a
    // copy is in progress.
    m_copyHoldsDwell = true;
    pauseDwell(QStringLiteral("copy"));

    const QPointer<CornerCardPanel> weak(this);
    const QString tag = sessionTag();
    // The worker gets its own QImage and does not touch the session or the panel. Naming qApp as
    // context brings the continuation back to the main thread. It finishes the ticket even if the
    // card is gone by then; only the visual feedback needs the panel.
    const QImage image = m_session->image();
    QtConcurrent::run([image] { return KestruneKit::ExportEncoder::encode(image, KestruneKit::ExportEncoder::Container::png); })
        .then(qApp, [weak, ticket, generation, tag](const std::optional<QByteArray>& png) {
            if (!png) {
                KestrunePlatform::SystemLog::write(u"card", QStringLiteral("copy PNG encoding failed (%1)").arg(tag));
                if (weak) {
                    weak->finishCopy(false, generation);
                }
                return;
            }
            const ClipboardHandover outcome = ticket.finish(*png, QStringLiteral("image/png"));
            KestrunePlatform::SystemLog::write(u"card", QStringLiteral("copy PNG %1 (%2)").arg(KestruneKit::rawValue(outcome), tag));
            if (weak) {
                weak->finishCopy(outcome == ClipboardHandover::write, generation);
            }
        });
}

void CornerCardPanel::finishCopy(bool success, int generation)
{
    // A newer copy has started, and it now owns the hold and the confirmation. Clearing either
    // here would end them too early.
    if (generation != m_copyGeneration) {
        return;
    }
    if (m_dismissing || m_released) {
        m_copyHoldsDwell = false;
        return;
    }
    if (success) {
        m_cardView->setCopyConfirmed(true);
        m_cardView->matte()->pulse();
        scheduleCopyReset(true, generation);
        return;
    }
    m_copyConfirmationTimer.reset();
    m_cardView->setCopyConfirmed(false);
    m_copyHoldsDwell = false;
    resumeDwell(QStringLiteral("copy"));
}

void CornerCardPanel::scheduleCopyReset(bool holdsDwell, int generation)
{
    m_copyConfirmationTimer.reset();
    const QPointer<CornerCardPanel> weak(this);
    m_copyConfirmationTimer = m_clock->schedule(copyResetSeconds, [weak, holdsDwell, generation] {
        // An outdated timer does nothing. If Copy is clicked again during the 1.2 s, the earlier
        // reset must not remove the new confirmation or its hold.
        if (!weak || generation != weak->m_copyGeneration) {
            return;
        }
        // Keep the handle alive until the callback returns; the clock may still be running it.
        const CardClock::Timer firing = std::move(weak->m_copyConfirmationTimer);
        if (holdsDwell) {
            weak->m_copyHoldsDwell = false;
        }
        if (!weak->m_dismissing && !weak->m_released) {
            weak->m_cardView->setCopyConfirmed(false);
            if (holdsDwell) {
                weak->resumeDwell(QStringLiteral("copy"));
            }
        }
    });
}

void CornerCardPanel::updateBadge()
{
    const CaptureSession::ScanState& scan = m_session->scanState();
    CardBadgeView* badge = m_cardView->badge();
    // The badge appears only for a completed scan with at least one finding, and is hidden again
    // if an update no longer meets that.
    if (scan.state != CaptureSession::ScanState::Case::completed || scan.findings.empty()) {
        badge->hide();
        return;
    }
    const int count = int(scan.findings.size());
    badge->setCount(count);
    // Top right of the thumbnail, 6 points in.
    badge->move(m_cardView->matte()->width() - 6 - badge->width(), 6);
    badge->show();
    log(QStringLiteral("badge %1 findings (%2)").arg(count).arg(sessionTag()));
}

void CornerCardPanel::dragBegan()
{
    if (m_dismissing || m_released) {
        return;
    }
    m_dragHoldsDwell = true;
    pauseDwell(QStringLiteral("drag"));
    log(QStringLiteral("drag-out began (%1)").arg(sessionTag()));
}

void CornerCardPanel::dragEnded()
{
    // Cleared even during a dismissal; resumeDwell() checks that state itself and does not restart
    // a card that is leaving.
    m_dragHoldsDwell = false;
    resumeDwell(QStringLiteral("drag"));
    log(QStringLiteral("drag-out ended (%1)").arg(sessionTag()));
}

} // namespace Kestrune

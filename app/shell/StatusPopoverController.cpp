/*
 * Puts an icon in the system tray, opens a card of actions below or above it, and sends each card
 * row and hot key for a capture, recording or opening action through one method, perform. A click
 * runs toggle, then show, which waits for two asynchronous answers before presentCard builds the
 * rows and fades the panel in. The shown flag turns true before that card exists, and a show token
 * is raised at each opening and closing, so an answer or fade end that belongs to an earlier
 * showing is dropped. Worker threads touch no members: their results come back to the main thread
 * as queued calls.
 */
#include "app/shell/StatusPopoverController.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/delivery/DecodingProcess.h"
#include "app/shell/HotkeyCenter.h"
#include "app/common/InstrumentTheme.h"
#include "app/common/PermissionState.h"
#include "app/shell/PopoverPanel.h"
#include "app/shell/PopoverView.h"
#include "app/common/Preferences.h"
#include "app/shell/ShellSeams.h"
#include "app/shell/UpdateReminder.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/Compositor.h"

#include <QApplication>
#include <QCursor>
#include <QGraphicsDropShadowEffect>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVariantAnimation>
#include <QtConcurrent/QtConcurrentRun>

#include <cfloat>
#include <cstdio>
#include <memory>

namespace Kestrune {
namespace {

using KestruneKit::OverlayMode;
using OverlayIntent = ShellSeams::OverlayIntent;

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"shell", message);
}

// Runs work on the main thread once the current event has been handled.
void later(QObject* context, std::function<void()> work)
{
    // The call is posted to the thread of `context` and is discarded if `context` is destroyed
    // before it is delivered.
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

constexpr int statusIconPixels = 44; // 22 points at twice the pixel density
constexpr double fadeSeconds = 0.25;
// The transparent margin around the card has to hold its shadow: a blur radius of 55 fits in the
// 56 at each side, and the same blur moved down by 20 needs 75 of the 76 below.
constexpr int backdropSide = 56;
constexpr int backdropAbove = 12;
constexpr int backdropBelow = 76;

// Returns a new icon and leaves `base` as it was. Measures are scaled from the width: at 44 pixels
// a unit is 2, so the dot is 10 pixels wide and spans x 34 to 44, y 0 to 10, and the cleared ring
// reaches 3 pixels further, cut off at the pixmap's top and right edges.
QIcon badged(const QPixmap& base)
{
    // A dot of 5 points in the top-right corner, separated from the icon by a cleared ring of
    // 1.5 points; drawn in the icon's own inks, light edged with dark as its reticle is, so that
    // it shows on a light tray as on a dark one.
    QPixmap pixmap = base;
    const double unit = pixmap.width() / 22.0;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF dot(pixmap.width() - 5 * unit, 0, 5 * unit, 5 * unit);
    // Clear mode erases whatever the shape covers, so the brush's colour does not matter here; it
    // only has to be a solid brush for the ellipse to be filled. Source-over must be restored
    // before the dot is drawn, or the dot would be erased as well.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(dot.adjusted(-1.5 * unit, -1.5 * unit, 1.5 * unit, 1.5 * unit));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(QColor(0x2A, 0x2D, 0x34));
    painter.drawEllipse(dot);
    painter.setBrush(QColor(0xD7, 0xDB, 0xE0));
    painter.drawEllipse(dot.adjusted(unit, unit, -unit, -unit));
    // Painting has to be finished before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

QString rectangleText(const QRect& r)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The table is built once, at the first call, and sets the order of the card's rows. A row with an
// empty title gets its words from cardRows, since they depend on the current state; that covers
// the delayed capture and the two recording rows, so another kind of action needs its title here.
const std::vector<StatusPopoverController::ActionGroup>& actionGroups()
{
    using Row = StatusPopoverController::ActionRow;
    using Case = HotkeyAction::Case;
    static const std::vector<StatusPopoverController::ActionGroup> groups{
        {QStringLiteral("CAPTURE"),
         {
             Row{PopoverGlyph::area, QStringLiteral("Capture area"), HotkeyAction::overlay(OverlayMode::area)},
             Row{PopoverGlyph::window, QStringLiteral("Capture window"), HotkeyAction::overlay(OverlayMode::window)},
             Row{PopoverGlyph::screen, QStringLiteral("Capture full screen"), HotkeyAction::overlay(OverlayMode::screen)},
             Row{PopoverGlyph::scroll, QStringLiteral("Scrolling capture"), HotkeyAction::overlay(OverlayMode::scroll)},
             Row{PopoverGlyph::copyText, QStringLiteral("Copy text from screen"), HotkeyAction::make(Case::copyText)},
             Row{PopoverGlyph::activeWindow, QStringLiteral("Capture active window"), HotkeyAction::make(Case::activeWindow)},
             Row{PopoverGlyph::repeatArea, QStringLiteral("Repeat area capture"), HotkeyAction::make(Case::repeatArea)},
             Row{PopoverGlyph::delay, QString(), HotkeyAction::make(Case::delayedCapture)},
         }},
        {QStringLiteral("RECORD"),
         {
             Row{PopoverGlyph::record, QString(), HotkeyAction::make(Case::record)},
             Row{PopoverGlyph::recordGIF, QString(), HotkeyAction::make(Case::recordGIF)},
         }},
        {QStringLiteral("OPEN"),
         {
             Row{PopoverGlyph::openFile, QStringLiteral("Open image file"), HotkeyAction::make(Case::openFile)},
             Row{PopoverGlyph::clipboard, QStringLiteral("Open image from clipboard"), HotkeyAction::make(Case::openClipboard)},
         }},
    };
    return groups;
}

} // namespace

// The images and the tray icon come first because refreshStatusBadge uses them, and the hooks that
// may call it are installed only after that.
StatusPopoverController::StatusPopoverController(std::function<void()> requestQuit, HotkeyCenter& hotkeys)
    : m_requestQuit(std::move(requestQuit))
    , m_hotkeys(hotkeys)
{
    // The panel has no parent, so the destructor deletes it; the tray icon is a child of this
    // object and goes with it.
    m_panel = new PopoverPanel;
    m_statusItem = new QSystemTrayIcon(this);
    // Without a tray the icon has nowhere to show; the hot keys still work, and the user who
    // started Kestrune from a terminal learns why nothing appeared.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        const QString message =
            QStringLiteral("no system tray on this desktop, running without the status icon; the hot keys still work");
        log(message);
        std::fprintf(stderr, "Kestrune: %s\n", message.toUtf8().constData());
    }

    QPixmap base(QStringLiteral(":/Images/StatusReticle.png"));
    if (base.isNull()) {
        log(QStringLiteral("StatusReticle asset missing, using system fallback"));
        base = QIcon::fromTheme(QStringLiteral("camera-photo")).pixmap(statusIconPixels);
        if (base.isNull()) {
            base = QPixmap(statusIconPixels, statusIconPixels);
            // A new pixmap holds undefined pixels until it is filled. The glyph is then drawn in
            // an 18 by 18 square scaled by 44 / 18, about 2.44, to cover the whole icon.
            base.fill(Qt::transparent);
            QPainter painter(&base);
            painter.scale(statusIconPixels / 18.0, statusIconPixels / 18.0);
            drawPopoverGlyph(painter, PopoverGlyph::area, QRectF(0, 0, 18, 18), QColor(0xD7, 0xDB, 0xE0), false,
                             QColor(0xD7, 0xDB, 0xE0));
        }
    }
    m_baseStatusImage = QIcon(base);
    m_badgedStatusImage = badged(base);
    // The same picture as for an available update; the tooltip set in refreshStatusBadge tells the
    // two states apart.
    m_recordingStatusImage = badged(base);
    m_statusItem->setIcon(m_baseStatusImage);
    m_statusItem->setToolTip(QStringLiteral("Kestrune"));
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trays on this desktop answer the right button too (it is the usual way in); with no menu
        // of its own, the icon opens and closes the card for either button.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
            toggle();
        }
    });
    m_statusItem->show();

    UpdateReminder::shared().observe(this, [this] { refreshStatusBadge(); });
    refreshStatusBadge();

    // The hooks below are stored outside this object and may be called after it is gone, so they
    // hold a guarded pointer instead of `this`.
    QPointer<StatusPopoverController> self(this);
    shellSeams().recorder.onStateChange = [self] {
        if (!self) {
            return;
        }
        self->refreshStatusBadge();
        // The shown flag alone is not enough: it is already true while show still waits for its
        // answers and there may be no card to relabel.
        if (self->m_isShown && self->m_currentCard) {
            self->relabelRecordRows();
        }
    };
    m_hotkeys.start([self](const HotkeyAction& action) {
        if (self) {
            self->perform(action, QStringLiteral("hotkey"));
        }
    });
    // The card is taken off the screen before the overlay comes up, as perform does for other
    // triggers, and the overlay's result is handed back to the delayed capture.
    shellSeams().delayedCapture.onFire = [self] {
        if (self) {
            self->closeForCapture();
        }
        return shellSeams().overlay.present(OverlayMode::area, OverlayIntent::capture);
    };
    connect(m_panel, &PopoverPanel::resignedKey, this, [this] { panelDidResignKey(); });
    // Installed on the application, the filter sees the events of every object on the main thread,
    // which is why eventFilter sorts out all but mouse presses and releases first.
    qApp->installEventFilter(this);
}

StatusPopoverController::~StatusPopoverController()
{
    delete m_panel;
}

// perform puts these words in its log line. The switch has no default, so a compiler can warn when
// a new kind of action lacks its words; the empty string is for a value outside the enumeration.
QString StatusPopoverController::actionLabel(const HotkeyAction& action)
{
    switch (action.kind()) {
    case HotkeyAction::Case::overlay:
        return KestruneKit::rawValue(action.mode()) + QStringLiteral(" capture");
    case HotkeyAction::Case::copyText:
        return QStringLiteral("copy text");
    case HotkeyAction::Case::openFile:
        return QStringLiteral("open image file");
    case HotkeyAction::Case::openClipboard:
        return QStringLiteral("open image from clipboard");
    case HotkeyAction::Case::activeWindow:
        return QStringLiteral("capture active window");
    case HotkeyAction::Case::repeatArea:
        return QStringLiteral("repeat area capture");
    case HotkeyAction::Case::delayedCapture:
        return QStringLiteral("delayed capture");
    case HotkeyAction::Case::reopenLast:
        return QStringLiteral("reopen last capture");
    case HotkeyAction::Case::record:
        return QStringLiteral("record screen");
    case HotkeyAction::Case::recordGIF:
        return QStringLiteral("record GIF");
    }
    return {};
}

// Hot keys and card rows both end here, told apart by `trigger` in the log. The card is closed
// before anything else so that it is not in the picture. Where an action needs the capture gate
// and the claim is refused, nothing more happens than the card closing.
void StatusPopoverController::perform(const HotkeyAction& action, const QString& trigger)
{
    log(trigger + QStringLiteral(" trigger ") + actionLabel(action));
    closeForCapture();
    ShellSeams& seams = shellSeams();
    switch (action.kind()) {
    case HotkeyAction::Case::overlay:
        if (CaptureGate::claim()) {
            seams.overlay.present(action.mode(), OverlayIntent::capture);
        }
        return;
    case HotkeyAction::Case::copyText:
        if (CaptureGate::claim()) {
            seams.overlay.present(OverlayMode::area, OverlayIntent::copyText);
        }
        return;
    case HotkeyAction::Case::openFile:
        if (CaptureGate::claim()) {
            // The gate is claimed at once and not when the queued call runs, so a second trigger
            // in between already meets the claim. The work itself waits until the click or key
            // event that led here has been handled.
            later(this, [] { shellSeams().openImage.openFile(); });
        }
        return;
    case HotkeyAction::Case::openClipboard:
        seams.openImage.openClipboard();
        return;
    case HotkeyAction::Case::activeWindow:
        if (CaptureGate::claim()) {
            later(this, [] { shellSeams().captures.captureActiveWindow(); });
        }
        return;
    case HotkeyAction::Case::repeatArea:
        if (CaptureGate::claim()) {
            later(this, [] { shellSeams().captures.repeatLastArea(); });
        }
        return;
    case HotkeyAction::Case::delayedCapture:
        seams.delayedCapture.trigger();
        return;
    case HotkeyAction::Case::reopenLast:
        later(this, [] { shellSeams().captures.reopenLatestCapture(); });
        return;
    case HotkeyAction::Case::record:
    case HotkeyAction::Case::recordGIF:
        break;
    }
    // The two recording actions are start and stop in one, so what they do depends on the
    // recorder. Either of them stops a running recording or cancels a conversion, whichever of the
    // two began it; the difference between them counts only when idle, where it picks the
    // overlay's intent.
    switch (seams.recorder.activity()) {
    case RecordingActivity::recording:
        seams.recorder.stop(trigger);
        return;
    case RecordingActivity::converting:
        seams.recorder.cancel(trigger, seams.recorder.generation());
        return;
    case RecordingActivity::saving:
        log(trigger + QStringLiteral(" press while the recording is being saved, nothing on offer"));
        return;
    case RecordingActivity::idle:
        if (CaptureGate::claim()) {
            seams.overlay.present(OverlayMode::area, action.kind() == HotkeyAction::Case::record
                                                         ? OverlayIntent::record
                                                         : OverlayIntent::recordGIF);
        }
        return;
    }
}

// Takes the panel away at once, without a fade, from either of two states: open (or still waiting
// for its answers), and already dismissed but visible in its fade. Raising the token in both makes
// late answers and the fade's closing step do nothing. A hidden panel is left alone.
void StatusPopoverController::closeForCapture()
{
    if (m_isShown) {
        m_isShown = false;
        stopPressMonitor();
        ++m_showToken;
        log(QStringLiteral("popover dismissed (capture trigger)"));
    } else if (m_panel->isVisible()) {
        ++m_showToken;
        log(QStringLiteral("popover cut mid-fade before capture"));
    } else {
        return;
    }
    // Stopped before the opacity is set, or the next step of the fade would make the panel visible
    // again.
    if (m_fade) {
        m_fade->stop();
    }
    m_panel->setWindowOpacity(0);
    m_panel->hide();
}

// One click on the open card's icon can be noticed twice, as a press and as the tray's activation.
// The press sets m_consumeNextStatusToggle, and the activation that follows is used up here: it
// closes a card that is still open but never opens one that the press has just closed.
void StatusPopoverController::toggle()
{
    if (m_consumeNextStatusToggle) {
        m_consumeNextStatusToggle = false;
        if (m_isShown) {
            dismiss(true, QStringLiteral("toggle consume"));
        }
        return;
    }
    if (m_isShown) {
        dismiss(true, QStringLiteral("toggle"));
    } else {
        show();
    }
}

QRect StatusPopoverController::statusItemRect() const
{
    return m_statusItem->geometry();
}

// A tray that does not report the icon's place gives an invalid rectangle, and then no point
// counts as inside. The checks that match a press to the icon do not apply on such a tray.
bool StatusPopoverController::insideStatusItem(const QPoint& globalPosition) const
{
    const QRect rect = statusItemRect();
    return rect.isValid() && rect.contains(globalPosition);
}

// Only starts the opening; the card appears later, from presentCard. Because the shown flag is set
// at once, a second click during the wait goes to dismiss and calls the opening off.
void StatusPopoverController::show()
{
    if (!m_statusItem->isVisible()) {
        log(QStringLiteral("no status button window, popover not shown"));
        return;
    }
    ++m_showToken;
    m_isShown = true;
    m_globalMonitor = KestrunePlatform::PointerPressMonitor::create();
    // The monitor may be missing. Presses outside are then noticed only through the panel losing
    // focus and through the application's event filter.
    if (m_globalMonitor) {
        connect(m_globalMonitor.get(), &KestrunePlatform::PointerPressMonitor::pressed, this,
                &StatusPopoverController::pressElsewhere);
    }

    // The tray reports where its icon is; a tray that does not (a status-notifier host) opened
    // the card from a click, so the pointer stands in for the icon.
    QRect anchor = statusItemRect();
    QScreen* screen = nullptr;
    if (anchor.isValid()) {
        screen = QGuiApplication::screenAt(anchor.center());
    } else {
        const QPoint pointer = QCursor::pos();
        screen = QGuiApplication::screenAt(pointer);
        anchor = QRect(pointer, QSize(1, 1));
        // With the pointer on no screen at all, the card is hung from the top right corner of the
        // primary screen's usable area.
        if (screen == nullptr && QGuiApplication::primaryScreen() != nullptr) {
            screen = QGuiApplication::primaryScreen();
            const QRect visible = screen->availableGeometry();
            anchor = QRect(visible.right() - 8, visible.top(), 1, 1);
        }
    }
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    // The card hangs 5 points below the icon; from a tray at the bottom of the screen it stands
    // 5 points above it instead.
    double available = DBL_MAX;
    // Until a screen is known the room is unlimited, so the recent strip is not cut short, and the
    // card opens downwards.
    bool opensUpwards = false;
    if (screen != nullptr) {
        const QRect visible = screen->availableGeometry();
        opensUpwards = anchor.center().y() > visible.center().y();
        // The room ends 8 points before the screen's edge. QRect::bottom() is the last row inside,
        // hence the + 1: with an icon in rows 0 to 29 and a usable area ending at row 1079, the
        // room downwards is 1080 - 35 - 8 = 1037. Upwards, an icon starting at row 1050 with the
        // area starting at 0 gives 1050 - 5 - 8 = 1037.
        available = opensUpwards ? anchor.top() - 5 - visible.top() - 8
                                 : visible.bottom() + 1 - (anchor.bottom() + 1 + 5) - 8;
    }
    const int token = m_showToken;
    QPointer<StatusPopoverController> self(this);
    // The card waits for two answers, neither on the GUI thread: the recent records and whether
    // accessibility is granted (its Grant row).
    auto unanswered = std::make_shared<int>(2);
    // Both callbacks hold a copy of this function, so the count is shared between the copies: the
    // first answer takes it from 2 to 1 and returns, the second takes it to 0 and presents the
    // card. An opening that was dismissed or replaced meanwhile fails the token or shown check and
    // presents nothing.
    auto answered = [self, token, available, anchor, opensUpwards, unanswered] {
        if (--*unanswered > 0 || !self || self->m_showToken != token || !self->m_isShown) {
            return;
        }
        self->presentCard(token, available, anchor, opensUpwards);
    };
    readAccessibilityPermission(this, [self, answered](PermissionState accessibility) {
        if (self) {
            // Kept even if this opening has been called off, since the permission does not belong
            // to one showing. cardRows reads it from here.
            self->m_accessibility = accessibility;
            answered();
        }
    });
    shellSeams().captures.recentRecords(std::chrono::milliseconds(100),
                                        [self, token, answered](std::vector<KestruneKit::CaptureRecord> records) {
                                            // The records may arrive on another thread, so they
                                            // are moved to the main thread before any member is
                                            // touched. Records for an outdated token are discarded
                                            // there, so they cannot replace those of a newer
                                            // opening.
                                            later(self, [self, token, answered, records] {
                                                if (!self || self->m_showToken != token) {
                                                    return;
                                                }
                                                self->m_recentRecords = records;
                                                answered();
                                            });
                                        });
}

// Builds everything except the recent strip first, measures it, and then fits the strip between
// the action groups and the utility rows. As a side effect it sets m_shownRecords, which the
// thumbnail code relies on, so it has to run before that.
std::vector<PopoverRowKind> StatusPopoverController::cardRows(double availableHeight)
{
    const auto chords = Preferences::hotkeys();
    const auto registered = m_hotkeys.registeredActions();
    const RecordingActivity activity = shellSeams().recorder.activity();
    QPointer<StatusPopoverController> self(this);

    std::vector<PopoverRowKind> groups;
    for (const ActionGroup& group : actionGroups()) {
        groups.push_back(PopoverRowKind::header(group.header));
        for (const ActionRow& row : group.rows) {
            PopoverItem item;
            item.glyph = row.glyph;
            item.title = row.title;
            const HotkeyAction action = row.action;
            if (action.kind() == HotkeyAction::Case::delayedCapture) {
                item.title = shellSeams().delayedCapture.armed()
                                 ? QStringLiteral("Cancel delayed capture")
                                 : QStringLiteral("Capture area in %1 seconds").arg(Preferences::delayedCaptureSeconds());
            } else if (action.kind() == HotkeyAction::Case::record || action.kind() == HotkeyAction::Case::recordGIF) {
                item.title = recordTitle(action.kind() == HotkeyAction::Case::recordGIF);
                item.relabelKey = PopoverRelabelKey::forAction(action);
                // Both recording rows are live as soon as the recorder is busy, since either one
                // then acts on the running work.
                item.live = activity != RecordingActivity::idle;
            }
            const auto chord = chords.find(action);
            // A chord that is set but was not registered gets no hint, so the card does not offer
            // a key that would not work.
            if (registered.contains(action) && chord != chords.end() && !chord->second.isNone()) {
                item.hint = shellSeams().shortcuts.chordText(chord->second);
            }
            item.action = [self, action] {
                if (self) {
                    self->perform(action, QStringLiteral("row"));
                }
            };
            groups.push_back(PopoverRowKind::item(std::move(item)));
        }
    }

    std::vector<UtilityRow> utilities;
    utilities.push_back({PopoverGlyph::settings, QStringLiteral("Settings"), QStringLiteral("Ctrl+,"),
                         UtilityAction::settings});
    utilities.push_back(updateRow());
    // This permission is read while the rows are built; the accessibility state below was fetched
    // beforehand by show.
    if (screenRecordingPermission() != PermissionState::granted) {
        utilities.push_back({PopoverGlyph::permission, QStringLiteral("Grant Screen Recording"), std::nullopt,
                             UtilityAction::grantScreenRecording});
    }
    if (m_accessibility != PermissionState::granted) {
        utilities.push_back({PopoverGlyph::permission, QStringLiteral("Grant Accessibility"), std::nullopt,
                             UtilityAction::grantAccessibility});
    }
    utilities.push_back({PopoverGlyph::quit, QStringLiteral("Quit Kestrune"), std::nullopt, UtilityAction::quit});
    std::vector<PopoverRowKind> tail{PopoverRowKind::separator()};
    for (const UtilityRow& utility : utilities) {
        PopoverItem item;
        item.glyph = utility.glyph;
        item.title = utility.title;
        item.hint = utility.hint;
        item.live = utility.live;
        item.pending = utility.pending;
        if (utility.action == UtilityAction::update) {
            item.relabelKey = PopoverRelabelKey::checkForUpdates();
        }
        const UtilityAction action = utility.action;
        item.action = [self, action] {
            if (self) {
                self->performUtility(action);
            }
        };
        tail.push_back(PopoverRowKind::item(std::move(item)));
    }

    // The recent strip shows as many of the newest records as fit in the room below the icon.
    std::vector<PopoverRowKind> others = groups;
    others.insert(others.end(), tail.begin(), tail.end());
    // The strip is reckoned as 24 once plus 28 for each record, on top of the height of the other
    // rows. With 600 of room and 500 for the others, five records need 664, four 636, three 608
    // and two 580, so two are shown. When not even one fits, the heading is left out too, and the
    // card keeps its other rows whatever the room.
    const double h = PopoverView::height(others);
    const int n = std::min<int>(5, int(m_recentRecords.size()));
    int k = n;
    while (k > 0 && 24 + 28.0 * k + h > availableHeight) {
        --k;
    }
    m_shownRecords.assign(m_recentRecords.begin(), m_recentRecords.begin() + k);
    std::vector<PopoverRowKind> rows = std::move(groups);
    if (k > 0) {
        rows.push_back(PopoverRowKind::header(QStringLiteral("RECENT")));
        for (const KestruneKit::CaptureRecord& record : m_shownRecords) {
            PopoverItem item;
            item.glyph = PopoverGlyph::recent;
            item.title = QLocale::c().toString(record.capturedAt.toLocalTime(), QStringLiteral("HH:mm:ss")) +
                         QStringLiteral(" · %1x%2").arg(record.pixelWidth).arg(record.pixelHeight);
            // A thumbnail not yet in the cache is a null image here. The URL goes along as the key
            // by which a late one can be matched to its row.
            item.thumbnail = m_thumbnailCache.value(record.fileURL);
            item.thumbnailKey = record.fileURL;
            // The record is captured by value, so the row still has it after m_shownRecords has
            // been replaced. Reopening is queued and so begins after the row's click has been
            // handled, while the card is fading.
            item.action = [self, record] {
                if (!self) {
                    return;
                }
                self->dismiss(true, QStringLiteral("recent row"));
                later(self, [record] { shellSeams().captures.reopenCapture(record); });
            };
            rows.push_back(PopoverRowKind::item(std::move(item)));
        }
    }
    rows.insert(rows.end(), tail.begin(), tail.end());
    return rows;
}

// While the recorder is busy both rows carry the same title, because perform then does the same
// for either. The cases here have to stay in step with the recorder switch there.
QString StatusPopoverController::recordTitle(bool gif) const
{
    switch (shellSeams().recorder.activity()) {
    case RecordingActivity::recording:
        return QStringLiteral("Stop recording");
    case RecordingActivity::converting:
        return QStringLiteral("Cancel GIF");
    case RecordingActivity::saving:
        return QStringLiteral("Saving recording");
    case RecordingActivity::idle:
        break;
    }
    return gif ? QStringLiteral("Record GIF") : QStringLiteral("Record screen");
}

// An available update takes precedence over a check in progress, so the row keeps offering it
// during a new check. A missing or empty version gives the title without a number.
StatusPopoverController::UtilityRow StatusPopoverController::updateRow() const
{
    const UpdateReminder& reminder = UpdateReminder::shared();
    UtilityRow row{PopoverGlyph::update, QStringLiteral("Check for updates"), std::nullopt, UtilityAction::update};
    if (reminder.updateAvailable()) {
        const auto& version = reminder.availableVersion();
        row.title = version && !version->isEmpty() ? QStringLiteral("Update to ") + *version
                                                   : QStringLiteral("Update Kestrune");
        row.live = true;
    } else if (reminder.checking()) {
        row.title = QStringLiteral("Checking");
        row.pending = true;
    }
    return row;
}

// Runs once both answers are in. The rows are made first because they settle the card's size and
// the records shown; the position, the thumbnails and the window's shape all follow from those.
void StatusPopoverController::presentCard(int token, double availableHeight, QRect anchor, bool opensUpwards)
{
    Q_UNUSED(token);
    auto* card = new PopoverView(cardRows(availableHeight));
    card->onEscape = [this] { dismiss(true, QStringLiteral("escape")); };
    m_currentCard = card;

    // Drops the thumbnails of records no longer in the strip, which keeps the cache to the five it
    // can show at most. erase returns the next entry, so the iterator is advanced only for entries
    // that stay.
    for (auto it = m_thumbnailCache.begin(); it != m_thumbnailCache.end();) {
        const bool shown = std::any_of(m_shownRecords.begin(), m_shownRecords.end(),
                                       [&](const KestruneKit::CaptureRecord& r) { return r.fileURL == it.key(); });
        it = shown ? std::next(it) : m_thumbnailCache.erase(it);
    }
    loadMissingThumbnails();

    // With a compositor the card sits in a transparent margin that carries its shadow; without
    // one, transparent pixels would show black, so the window is the card alone, shaped to its
    // rounded corners.
    const bool compositing = KestrunePlatform::Compositor::running();
    const QSize cardSize = card->size();
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    // The card is centred on the icon and then pushed back to stay 8 points inside the usable
    // area. For a card 300 wide and an icon centred at 1900 on a screen 1920 wide, 1750 becomes
    // 1920 - 300 - 8 = 1612. The left limit is applied last, so a card too wide for the screen
    // keeps its left edge in view.
    int x = anchor.center().x() - cardSize.width() / 2;
    if (screen != nullptr) {
        const QRect visible = screen->availableGeometry();
        x = std::max(visible.left() + 8, std::min(x, visible.right() + 1 - cardSize.width() - 8));
    }
    // Uses the same gap of 5 as the room worked out in show; a change to one has to be made in the
    // other.
    const int y = opensUpwards ? anchor.top() - 5 - cardSize.height() : anchor.bottom() + 1 + 5;
    const QRect cardRect(QPoint(x, y), cardSize);

    // The panel is reused, so the content of the last showing is removed before the new one gets
    // its parent; done later, the search could find the new content. At the first showing there is
    // nothing to delete.
    QWidget* old = m_panel->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    delete old;
    if (compositing) {
        auto* backdrop = new PopoverBackdropView(m_panel);
        // A card of 300 by 500 gives a window of 412 by 588. The window is later placed 56 to the
        // left and 12 above the card's own rectangle, so that the card itself lands exactly there.
        backdrop->setGeometry(0, 0, cardSize.width() + 2 * backdropSide, cardSize.height() + backdropAbove + backdropBelow);
        card->setParent(backdrop);
        card->move(backdropSide, backdropAbove);
        auto* shadow = new QGraphicsDropShadowEffect(card);
        shadow->setColor(QColor(0, 0, 0, 153));
        shadow->setBlurRadius(55);
        shadow->setOffset(0, 20);
        card->setGraphicsEffect(shadow);
        backdrop->card = card;
        // A click in the margin falls inside our own panel, so neither pressElsewhere nor
        // eventFilter closes the card for it; the backdrop has to report it.
        backdrop->onClickOutsideCard = [this] { dismiss(true, QStringLiteral("margin click")); };
        // A mask left from a showing without a compositor would cut the shadow off.
        m_panel->clearMask();
        m_panel->setGeometry(cardRect.adjusted(-backdropSide, -backdropAbove, backdropSide, backdropBelow));
    } else {
        card->setParent(m_panel);
        card->move(0, 0);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(cardSize)), PopoverView::cornerRadius, PopoverView::cornerRadius);
        m_panel->setMask(QRegion(shape.toFillPolygon().toPolygon()));
        m_panel->setGeometry(cardRect);
    }
    card->show();
    // Set before the window is shown, so that it does not flash at full opacity before the fade
    // begins.
    m_panel->setWindowOpacity(0);
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    card->setFocus();
    log(QStringLiteral("popover shown card ") + rectangleText(cardRect));
    fade(1, {});
}

// Starts from the panel's present opacity, so a fade that replaces another goes on without a jump.
// `done` may be empty. A replaced fade may belong to an earlier showing, so a caller whose `done`
// changes the panel has to compare the token itself.
void StatusPopoverController::fade(double to, std::function<void()> done)
{
    // Two animations running at once would both set the opacity. An animation also deletes itself
    // when it ends, so m_fade is tested before each use.
    if (m_fade) {
        m_fade->stop();
        delete m_fade.data();
    }
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(m_panel->windowOpacity());
    animation->setEndValue(to);
    animation->setDuration(int(fadeSeconds * 1000));
    animation->setEasingCurve(InstrumentTheme::easeOut());
    connect(animation, &QVariantAnimation::valueChanged, m_panel,
            [this](const QVariant& value) { m_panel->setWindowOpacity(value.toDouble()); });
    connect(animation, &QVariantAnimation::finished, this, [done = std::move(done)] {
        if (done) {
            done();
        }
    });
    m_fade = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Once disconnected, the monitor no longer reaches pressElsewhere, even if it lives a little
// longer. Releasing it leaves the member empty, so calling this again does nothing.
void StatusPopoverController::stopPressMonitor()
{
    if (!m_globalMonitor) {
        return;
    }
    // A dismissal may come from the monitor's own signal: it is deleted once that has returned.
    m_globalMonitor->disconnect(this);
    m_globalMonitor.release()->deleteLater();
}

// The card counts as closed from here on, although the panel stays visible until the fade ends.
// The first check makes a second report of the same click, for example focus loss after a press,
// do nothing.
void StatusPopoverController::dismiss(bool animated, const QString& reason)
{
    if (!m_isShown) {
        return;
    }
    m_isShown = false;
    stopPressMonitor();
    const int token = ++m_showToken;
    log(QStringLiteral("popover dismissed (") + reason + QLatin1Char(')'));
    if (animated) {
        // If the card was opened again during the fade, the token has moved on and the panel must
        // stay.
        fade(0, [this, token] {
            if (m_showToken == token) {
                m_panel->hide();
            }
        });
    } else {
        if (m_fade) {
            m_fade->stop();
        }
        m_panel->setWindowOpacity(0);
        m_panel->hide();
    }
}

// A panel that loses focus closes. If the left button is down over the icon at that moment, the
// loss comes from a click on the icon whose activation is still to come, so that activation is
// marked to be ignored; otherwise it would open the card again.
void StatusPopoverController::panelDidResignKey()
{
    if (!m_isShown) {
        return;
    }
    if ((QGuiApplication::mouseButtons() & Qt::LeftButton) && insideStatusItem(QCursor::pos()) &&
        !(QGuiApplication::keyboardModifiers() & Qt::ControlModifier)) {
        m_consumeNextStatusToggle = true;
    }
    dismiss(true, QStringLiteral("key loss"));
}

// Judges presses anywhere on the display while the card is open. On the icon it only sets the mark
// and leaves the closing to toggle; elsewhere it closes the card, unless the press was in a window
// of this application.
void StatusPopoverController::pressElsewhere(const KestrunePlatform::PointerPressMonitor::Press& press)
{
    if (!m_isShown) {
        return;
    }
    if (press.button == 1 && !press.control && insideStatusItem(press.position)) {
        // The icon's own click closes the card; its toggle must not open it again.
        m_consumeNextStatusToggle = true;
        return;
    }
    // A press in one of our own windows is the in-application filter's to judge.
    if (QApplication::topLevelAt(press.position) != nullptr) {
        return;
    }
    dismiss(true, QStringLiteral("outside click other app"));
}

// Only watches: each path passes the event on to the base class, so no press or release is
// swallowed. It handles presses inside this application, which pressElsewhere leaves to it.
bool StatusPopoverController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease) {
        return QObject::eventFilter(watched, event);
    }
    // Qt delivers a mouse event to the native window object before the widget, and the filter sees
    // both; only the widget's counts.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) {
        return QObject::eventFilter(watched, event);
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint global = mouse->globalPosition().toPoint();
    const bool onStatusItem = insideStatusItem(global);
    if (event->type() == QEvent::MouseButtonPress) {
        if (onStatusItem) {
            // A press on the icon while the card is open closes it, and the click's own toggle
            // must not open it again.
            if (mouse->button() == Qt::LeftButton && !(mouse->modifiers() & Qt::ControlModifier) && m_isShown) {
                m_consumeNextStatusToggle = true;
            }
        } else if (m_isShown && widget->window() != m_panel) {
            // This also calls off an opening that still waits for its answers, as the shown flag
            // is already set then.
            dismiss(true, QStringLiteral("outside click"));
        }
    } else if (onStatusItem && mouse->button() == Qt::LeftButton && m_consumeNextStatusToggle) {
        // A mark still set when the button goes up over the icon is dropped, so that it cannot
        // swallow a later click.
        m_consumeNextStatusToggle = false;
        log(QStringLiteral("cleared unmatched status toggle correlation"));
    }
    return QObject::eventFilter(watched, event);
}

// Recording takes precedence over an available update. The open card's update row is brought up to
// date here as well; its recording rows are the recorder hook's task.
void StatusPopoverController::refreshStatusBadge()
{
    QIcon image = m_baseStatusImage;
    QString word = QStringLiteral("off");
    QString description = QStringLiteral("Kestrune");
    if (shellSeams().recorder.sessionBusy()) {
        image = m_recordingStatusImage;
        word = QStringLiteral("recording");
        description = QStringLiteral("Kestrune, recording");
    } else if (UpdateReminder::shared().updateAvailable()) {
        image = m_badgedStatusImage;
        word = QStringLiteral("on");
        description = QStringLiteral("Kestrune, update available");
    }
    m_statusItem->setIcon(image);
    m_statusItem->setToolTip(description);
    log(QStringLiteral("status badge ") + word);
    if (m_isShown && m_currentCard) {
        relabelUpdateRow();
    }
}

// Changes the two rows in place, so the open card keeps its size and position. The caller has to
// make sure that m_currentCard exists.
void StatusPopoverController::relabelRecordRows()
{
    const bool live = shellSeams().recorder.activity() != RecordingActivity::idle;
    for (const bool gif : {false, true}) {
        const HotkeyAction action = HotkeyAction::make(gif ? HotkeyAction::Case::recordGIF : HotkeyAction::Case::record);
        if (PopoverRowView* row = m_currentCard->relabelRow(PopoverRelabelKey::forAction(action))) {
            row->relabel(recordTitle(gif), live, false);
        }
    }
}

// Takes its words from updateRow, as cardRows does, so an open card reads the same as one built
// afresh. This too needs a current card.
void StatusPopoverController::relabelUpdateRow()
{
    const UtilityRow row = updateRow();
    if (PopoverRowView* view = m_currentCard->relabelRow(PopoverRelabelKey::checkForUpdates())) {
        view->relabel(row.title, row.live, row.pending);
    }
}

// Decodes on a pool thread what the cache lacks. The cache and the in-flight set are used on the
// main thread only, here and in the queued call below, so they need no lock.
void StatusPopoverController::loadMissingThumbnails()
{
    QList<QUrl> missing;
    for (const KestruneKit::CaptureRecord& record : m_shownRecords) {
        if (!m_thumbnailCache.contains(record.fileURL) && !m_thumbnailsInFlight.contains(record.fileURL)) {
            missing.append(record.fileURL);
        }
    }
    if (missing.isEmpty()) {
        return;
    }
    // Marked before the work starts, so that closing and reopening the card does not decode the
    // same file twice at once.
    for (const QUrl& url : missing) {
        m_thumbnailsInFlight.insert(url);
    }
    QPointer<StatusPopoverController> self(this);
    [[maybe_unused]] auto future = QtConcurrent::run([self, missing] {
        // The history names files anyone may have replaced since: read them as opened files are,
        // in one decoding process for all of them, so no file can hold or flood this pool thread.
        DecodingProcess process;
        for (const QUrl& url : missing) {
            // A file that cannot be decoded becomes a null image and is still reported, because
            // the report is what removes its in-flight mark. It is not cached, so the next card
            // that shows it tries again.
            const QImage thumbnail = process.decodeFitting(url.toLocalFile(), QSize(36, 36)).value_or(QImage());
            // Posted for each file as it is ready, so one slow file does not hold back the
            // thumbnails before it.
            later(self, [self, url, thumbnail] {
                if (!self) {
                    return;
                }
                self->m_thumbnailsInFlight.remove(url);
                const bool shown =
                    std::any_of(self->m_shownRecords.begin(), self->m_shownRecords.end(),
                                [&](const KestruneKit::CaptureRecord& r) { return r.fileURL == url; });
                // The strip may have changed while the file was decoded. Caching a record that has
                // left it would bring back what presentCard had cleared out.
                if (thumbnail.isNull() || !shown) {
                    return;
                }
                self->m_thumbnailCache.insert(url, thumbnail);
                // If the card has closed in the meantime, the thumbnail only waits in the cache
                // for the next one.
                if (self->m_isShown && self->m_currentCard) {
                    self->m_currentCard->setLateThumbnail(thumbnail, url);
                }
            });
        }
    });
}

void StatusPopoverController::checkForUpdates()
{
    dismiss(true, QStringLiteral("update row"));
    requestUserUpdateCheck();
}

// Every row but Quit closes the card before it acts. The two grant rows close it without a fade,
// so the panel is already hidden when the request starts.
void StatusPopoverController::performUtility(UtilityAction action)
{
    switch (action) {
    case UtilityAction::settings:
        dismiss(true, QStringLiteral("settings row"));
        shellSeams().settings.show();
        return;
    case UtilityAction::update:
        checkForUpdates();
        return;
    case UtilityAction::grantScreenRecording:
        dismiss(false, QStringLiteral("grant row"));
        grantScreenRecording();
        return;
    case UtilityAction::grantAccessibility: {
        dismiss(false, QStringLiteral("grant row"));
        // The answer may come after this object is gone, so it goes through a guarded pointer.
        QPointer<StatusPopoverController> self(this);
        grantAccessibility(this, [self](AccessibilityGrant grant) {
            if (self) {
                self->tellAccessibilityGrant(grant);
            }
        });
        return;
    }
    case UtilityAction::quit:
        m_requestQuit();
        return;
    }
}

void StatusPopoverController::tellAccessibilityGrant(AccessibilityGrant grant)
{
    // The card has closed: without a word here the row would seem to have done nothing, whether
    // the bus came on or not.
    const QString note = accessibilityGrantNote(grant);
    log(QStringLiteral("accessibility grant: ") + note);
    // Both a bus that was on already and one just turned on count as success. Of the other
    // results, only opened settings has a heading of its own; the rest read as a failure.
    const bool on = grant == AccessibilityGrant::alreadyOn || grant == AccessibilityGrant::turnedOn;
    const QString heading = on ? QStringLiteral("Accessibility is on")
                               : grant == AccessibilityGrant::settingsOpened ? QStringLiteral("Accessibility is still off")
                                                                             : QStringLiteral("Accessibility could not be turned on");
    // At most one note is open: an earlier one is closed before the new one is made.
    if (m_grantNote) {
        m_grantNote->close();
    }
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Kestrune"), heading, QMessageBox::Ok);
    box->setInformativeText(note);
    if (const auto& icon = appIcon()) {
        box->setIconPixmap(icon->pixmap(64, 64));
    }
    // The box has no parent and is shown without blocking, so this method returns while it is
    // still open. Deleting itself on closing is what frees it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_grantNote = box;
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace Kestrune

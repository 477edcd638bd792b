/*
 * Draws a five-step guide in one widget whose labels and buttons are thrown away and laid out
 * again whenever what they show changes. Continue moves to the next step, stores its marker and
 * rebuilds. Beside that, a timer keeps asking for the two permissions; an answer that differs from
 * the last one rebuilds the guide if a permission step is showing. The result of a grant press
 * takes a similar path and leaves a note under the row. The permission reader and the last known
 * answer are shared by all guides in the process.
 */
#include "app/settings/OnboardingView.h"

#include "app/common/HotkeyAction.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/common/Preferences.h"
#include "app/common/StatusPlateView.h"
#include "app/settings/HotkeyRecorderView.h"
#include "platform/log/SystemLog.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <tuple>

namespace Kestrune {
namespace {

// The content column runs from x 20 for 380 pixels, so rightEdge has to stay equal to left +
// textWidth; buttons and chords at the right subtract their own width from it.
constexpr int left = 20;
constexpr int textWidth = 380;
constexpr int rightEdge = 400;

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"onboarding", message);
}

using Permissions = std::pair<PermissionState, PermissionState>;

// The accessibility bus may take up to a second to answer: the guide never waits for it.
void systemPermissions(QObject* context, std::function<void(Permissions)> done)
{
    // The screen state is read only once the accessibility answer is in, so both halves of the
    // pair reach the caller together, in one call.
    readAccessibilityPermission(context, [done = std::move(done)](PermissionState accessibility) {
        done({screenRecordingPermission(), accessibility});
    });
}

OnboardingView::PermissionReader& permissionReader()
{
    static OnboardingView::PermissionReader reader = systemPermissions;
    return reader;
}

// What the last answer said, for a guide that opens before its own first answer is in.
Permissions& lastKnownPermissions()
{
    // Until any answer is in, a guide opens with screen capture granted and the accessibility bus
    // off; setPermissionReader puts back the same pair.
    static Permissions known{PermissionState::granted, PermissionState::denied};
    return known;
}

// Anything but granted counts as denied.
Permissions plainly(Permissions read)
{
    // Folding to two values means takePermissions sees a change only when "granted" itself flips,
    // not when one refused state turns into another.
    auto plain = [](PermissionState state) {
        return state == PermissionState::granted ? PermissionState::granted : PermissionState::denied;
    };
    return {plain(read.first), plain(read.second)};
}

QLabel* makeLabel(QWidget* parent, const QString& text, const QFont& font, const QColor& color)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    // The colour is fixed in the label's own palette when it is made and does not follow a later
    // theme change; changeEvent rebuilds the labels for that reason.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFont monoFontKerned(qreal size, qreal kern)
{
    QFont font = InstrumentTheme::monoFont(size);
    if (kern != 0) {
        font.setLetterSpacing(QFont::AbsoluteSpacing, kern);
    }
    return font;
}

} // namespace

void OnboardingView::setPermissionReader(PermissionReader reader)
{
    // An empty reader brings the system's one back. The remembered answer is reset too, so that
    // the next guide does not open with what the previous reader said.
    permissionReader() = reader ? std::move(reader) : PermissionReader(systemPermissions);
    lastKnownPermissions() = {PermissionState::granted, PermissionState::denied};
}

OnboardingView::OnboardingView(OnboardingStep step, QWidget* parent)
    : QWidget(parent)
    , m_step(step)
{
    // Seeded before the first question, because a reader may answer within the call and
    // takePermissions compares with these two fields.
    std::tie(m_lastScreenRecording, m_lastAccessibility) = lastKnownPermissions();
    // If the answer comes at once, m_built is still false: takePermissions then only stores it,
    // and the rebuild below draws it.
    readPermissions();
    setAttribute(Qt::WA_StyledBackground, false);
    // The height is settled by rebuild, which fixes the size to the content.
    resize(viewWidth, 0);
    storeMarker();
    rebuild();
    m_built = true;
    m_pollTimer.setInterval(pollMilliseconds);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { readPermissions(); });
    m_pollTimer.start();
}

QString OnboardingView::header() const
{
    // The enum counts from 0, so welcome reads "1 OF 5" and done "5 OF 5". The total is written
    // out here and must follow the enum if a step is added.
    return QStringLiteral("%1 OF 5").arg(static_cast<int>(m_step) + 1);
}

InstrumentButton* OnboardingView::button(const QString& title) const
{
    for (auto* candidate : findChildren<InstrumentButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (candidate->title() == title && !candidate->isHidden()) { // not one a rebuild let go
            return candidate;
        }
    }
    return nullptr;
}

void OnboardingView::storeMarker() const
{
    Preferences::setString(Preferences::Key::onboardingStepMarker, KestruneKit::rawValue(m_step));
}

void OnboardingView::advance()
{
    // There is nothing after done, so advancing from there leaves step and marker alone.
    const auto following = next(m_step);
    if (!following) {
        return;
    }
    // Set before the calls below, which all read m_step: the marker, the log line and the new
    // layout have to name the same step.
    m_step = *following;
    storeMarker();
    log(QStringLiteral("step ") + KestruneKit::rawValue(m_step));
    rebuild();
}

void OnboardingView::readPermissions()
{
    // One question at a time: a bus slower than the poll never piles them up.
    if (m_reading) {
        return;
    }
    // Set before the reader is called, since an answer given within the call clears it; set
    // afterwards, it would stay true and no later poll would ask. A reader therefore has to call
    // back for polling to go on.
    m_reading = true;
    permissionReader()(this, [self = QPointer<OnboardingView>(this)](Permissions read) {
        if (self) {
            self->m_reading = false;
            self->takePermissions(read);
        }
    });
}

void OnboardingView::takePermissions(std::pair<PermissionState, PermissionState> read)
{
    const auto [screen, accessibility] = plainly(read);
    // Remembered even when nothing changed for this guide, so that the next one opens with the
    // newest answer.
    lastKnownPermissions() = {screen, accessibility};
    // The first answer only tells what the guide opened with; later ones are changes.
    const bool first = !m_answered;
    m_answered = true;
    // An unchanged answer leaves the widgets, the keyboard focus and the note of the last grant
    // press as they are, instead of rebuilding at every poll.
    if (screen == m_lastScreenRecording && accessibility == m_lastAccessibility) {
        return;
    }
    if (accessibility != m_lastAccessibility) {
        m_grant.reset(); // what the last press said no longer holds
    }
    m_lastScreenRecording = screen;
    m_lastAccessibility = accessibility;
    if (!first) {
        log(QStringLiteral("permission state changed"));
    }
    // Only these two steps draw a permission. On the others the new values wait in the fields
    // until the guide gets there.
    if (m_built && (m_step == OnboardingStep::screenRecording || m_step == OnboardingStep::accessibility)) {
        rebuild();
    }
}

void OnboardingView::takeGrant(AccessibilityGrant grant)
{
    m_grant = grant;
    log(QStringLiteral("accessibility grant: ") + grantNote());
    // These two results mean the bus is on, so the row changes without waiting for a poll. Because
    // the field already says granted, a poll that agrees returns early in takePermissions and the
    // note stays. Any other result changes only the note.
    if (grant == AccessibilityGrant::alreadyOn || grant == AccessibilityGrant::turnedOn) {
        // Shown at once; the next poll reads the same.
        m_lastAccessibility = PermissionState::granted;
        lastKnownPermissions().second = PermissionState::granted;
    }
    // The answer may arrive after the user has gone on to another step; it is then kept without a
    // redraw.
    if (m_step == OnboardingStep::accessibility) {
        rebuild();
    }
}

QString OnboardingView::grantNote() const
{
    return m_grant ? accessibilityGrantNote(*m_grant) : QString();
}

int OnboardingView::addTitle(const QString& text, int y)
{
    QLabel* title = makeLabel(this, text, InstrumentTheme::displayFont(20, QFont::DemiBold),
                              InstrumentTheme::textPrimary.resolve(*this));
    // A title wider than 380 pixels is cut with an ellipsis on screen, while assistive technology
    // still reads the whole text through the accessible name.
    title->setText(QFontMetrics(title->font()).elidedText(text, Qt::ElideRight, textWidth));
    title->setAccessibleName(text);
    title->setGeometry(left, y, textWidth, 26);
    return y + 26;
}

int OnboardingView::addParagraph(const QString& text, const QColor& color, int y)
{
    QLabel* paragraph = makeLabel(this, text, InstrumentTheme::systemFont(13), color);
    paragraph->setWordWrap(true);
    paragraph->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // Estimates the number of lines from the wrapped height, with at least one, then gives each at
    // least 18 pixels. A height of 48 at a line spacing of 16 is 3 lines and becomes 54; with a
    // spacing of 20, 3 lines need 60 and keep 60, so tall fonts are not clipped.
    const int lines = std::max(1, static_cast<int>(std::lround(
                                      paragraph->heightForWidth(textWidth) / QFontMetricsF(paragraph->font()).lineSpacing())));
    const int height = std::max(paragraph->heightForWidth(textWidth), lines * 18);
    paragraph->setGeometry(left, y, textWidth, height);
    return y + height;
}

InstrumentButton* OnboardingView::addButton(const QString& title, int style, std::function<void()> action)
{
    // The style arrives as an int and is cast back unchecked, so callers must pass a value of
    // InstrumentButton::Style. The guide is the parent and owns the button until a rebuild lets it
    // go.
    auto* button = new InstrumentButton(title, static_cast<InstrumentButton::Style>(style), std::move(action), this);
    return button;
}

int OnboardingView::addPermissionRow(bool on, const QString& onText, const QString& offText, const QString& grantTitle,
                                     std::function<void()> grant, int y)
{
    // When on, the row is the plate alone and 24 pixels high. When off, it grows to 26 for the
    // grant button, and the plate moves down by 1, half the difference.
    auto* plate = new StatusPlateView(on ? onText : offText, on ? InstrumentTheme::optic : InstrumentTheme::plateText, this);
    if (on) {
        plate->move(left, y);
        return y + 24;
    }
    plate->move(left, y + 1);
    InstrumentButton* button = addButton(grantTitle, static_cast<int>(InstrumentButton::Style::primary), std::move(grant));
    button->move(rightEdge - button->width(), y);
    button->focusRing().refresh();
    return y + 26;
}

int OnboardingView::addChordRows(int y)
{
    const auto table = Preferences::hotkeys();
    for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
        const auto entry = table.find(action);
        // An action missing from the table and one stored with the empty chord are treated alike.
        const bool holdsChord = entry != table.end() && !entry->second.isNone();
        const auto kind = action.kind();
        // These three are listed only when they have a chord; every other action keeps its row and
        // shows NONE.
        if (!holdsChord && (kind == HotkeyAction::Case::openFile || kind == HotkeyAction::Case::openClipboard
                            || kind == HotkeyAction::Case::reopenLast)) {
            continue;
        }
        QLabel* title = makeLabel(this, action.title(), InstrumentTheme::systemFont(13),
                                  InstrumentTheme::textPrimary.resolve(*this));
        title->setText(QFontMetrics(title->font()).elidedText(action.title(), Qt::ElideRight, 220));
        title->setGeometry(left, y + 3, 220, 18);

        // The entry is read only when holdsChord is true, which also proves that find did not
        // return the end of the table.
        QLabel* chord = holdsChord
                          ? makeLabel(this, HotkeyRecorderView::chordText(entry->second), InstrumentTheme::monoFont(11),
                                      InstrumentTheme::textReadout.resolve(*this))
                          : makeLabel(this, QStringLiteral("NONE"), monoFontKerned(10, 0.8),
                                      InstrumentTheme::textFaint.resolve(*this));
        chord->adjustSize();
        // Centred in the 24-pixel row: a chord 14 high starts 5 below the row's top.
        chord->move(rightEdge - chord->width(), y + (24 - chord->height()) / 2);
        y += 24;
    }
    return y;
}

int OnboardingView::addButtonRow(int y)
{
    using Style = InstrumentButton::Style;
    // The button actions hold a guarded pointer, which turns null when the guide is destroyed,
    // rather than a bare this.
    QPointer<OnboardingView> self(this);
    InstrumentButton* skip = addButton(QStringLiteral("Skip the guide"), static_cast<int>(Style::secondary), [self] {
        if (!self) {
            return;
        }
        log(QStringLiteral("guide skipped at ") + KestruneKit::rawValue(self->m_step));
        if (self->onExit) {
            // Called last, with nothing of the guide touched afterwards, so the owner may close it
            // from here. The marker is not changed by skipping.
            self->onExit();
        }
    });
    skip->move(left, y);
    // Continue works on every step but is drawn as primary on a permission step only once that
    // permission is granted; until then the grant button carries that style.
    bool primary = m_step == OnboardingStep::welcome || m_step == OnboardingStep::hotkeys;
    if (m_step == OnboardingStep::screenRecording) {
        primary = m_lastScreenRecording == PermissionState::granted;
    } else if (m_step == OnboardingStep::accessibility) {
        primary = m_lastAccessibility == PermissionState::granted;
    }
    InstrumentButton* proceed =
        addButton(QStringLiteral("Continue"), static_cast<int>(primary ? Style::primary : Style::secondary), [self] {
            // The guide is also the timer's context object: if it is destroyed before the timer
            // fires, the call is dropped, so the inner function need not check self again.
            if (self) {
                // After the click has been handled: the rebuild removes the button.
                QTimer::singleShot(0, self, [self] { self->advance(); });
            }
        });
    proceed->move(rightEdge - proceed->width(), y);
    skip->focusRing().refresh();
    proceed->focusRing().refresh();
    return y + 26;
}

void OnboardingView::rebuild()
{
    // Keeps a palette change that arrives during the build from starting another rebuild inside
    // this one.
    m_rebuilding = true;
    // Taken before anything is added. The list says what to remove now and, at the end, which
    // children are new and need showing.
    const QList<QWidget*> earlier = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : earlier) {
        if (!qobject_cast<FocusRingOverlay*>(child)) {
            // Hidden at once because deleteLater waits for the event loop, and button() must not
            // find the old ones meanwhile. Deleting directly could destroy a grant button whose
            // own action led to this rebuild.
            child->hide();
            child->deleteLater();
        }
    }
    const QColor secondary = InstrumentTheme::textSecondary.resolve(*this);
    QPointer<OnboardingView> self(this);

    // The local label hides the method of the same name, hence this->header().
    QLabel* header = makeLabel(this, this->header(), monoFontKerned(10, 0.8), InstrumentTheme::textMuted.resolve(*this));
    header->adjustSize();
    header->move((viewWidth - header->width()) / 2, (48 - header->height()) / 2);

    // The header has the top 48 pixels to itself. From there y runs down the page: each add method
    // returns the bottom of what it placed and the caller adds the gap. On the welcome step the
    // title spans 48 to 74, and the first paragraph starts at 84.
    int y = 48;
    switch (m_step) {
    case OnboardingStep::welcome:
        y = addTitle(QStringLiteral("Welcome to Kestrune"), y) + 10;
        y = addParagraph(QStringLiteral("Kestrune lives in the system tray on your panel. Capture an area, a window, the "
                                        "full screen, or a whole scrolling page."),
                         secondary, y)
          + 8;
        y = addParagraph(QStringLiteral("This short guide shows what capture needs from the desktop. Every step can be "
                                        "skipped."),
                         secondary, y)
          + 14;
        y = addButtonRow(y);
        break;
    case OnboardingStep::screenRecording:
        y = addTitle(QStringLiteral("Screen Capture"), y) + 10;
        y = addParagraph(QStringLiteral("Kestrune captures windows and screens through X11, which asks for no permission: "
                                        "there is nothing to grant here."),
                         secondary, y)
          + 14;
        // X11 has no such permission: the badge says there is nothing to grant.
        y = addPermissionRow(m_lastScreenRecording == PermissionState::granted, QStringLiteral("NOT NEEDED"),
                             QStringLiteral("NOT GRANTED"), QStringLiteral("Grant Screen Recording"), [self] {
            if (!self) {
                return;
            }
            // Stored first: granting may restart the application, which then resumes here.
            Preferences::setString(Preferences::Key::onboardingStepMarker,
                                   KestruneKit::rawValue(OnboardingStep::screenRecording));
            log(QStringLiteral("screen recording grant requested (marker stored)"));
            grantScreenRecording();
        }, y);
        y = addButtonRow(y + 14);
        break;
    case OnboardingStep::accessibility:
        y = addTitle(QStringLiteral("Accessibility"), y) + 10;
        y = addParagraph(QStringLiteral("Kestrune scrolls the window for you during a scrolling capture through the "
                                        "desktop's accessibility bus. Granting Accessibility turns that bus on for "
                                        "this session."),
                         secondary, y)
          + 14;
        // On X11 the "permission" is the session's accessibility bus being on.
        y = addPermissionRow(m_lastAccessibility == PermissionState::granted, QStringLiteral("BUS ON"),
                             QStringLiteral("BUS OFF"), QStringLiteral("Grant Accessibility"), [self] {
            if (!self) {
                return;
            }
            log(QStringLiteral("accessibility grant requested"));
            // The answer may come later, when the guide is gone, so it is passed to takeGrant only
            // if self still stands.
            grantAccessibility(self, [self](AccessibilityGrant grant) {
                if (self) {
                    self->takeGrant(grant);
                }
            });
        }, y);
        // The gap of 10 is added only together with a note, so a step without one has no hole
        // above its buttons.
        if (const QString note = grantNote(); !note.isEmpty()) {
            y = addParagraph(note, InstrumentTheme::textPrimary.resolve(*this), y + 10);
        }
        y = addButtonRow(y + 14);
        break;
    case OnboardingStep::hotkeys:
        y = addTitle(QStringLiteral("Capture from anywhere"), y) + 10;
        y = addParagraph(QStringLiteral("The capture hotkeys work in every app."), secondary, y) + 14;
        y = addChordRows(y) + 8;
        y = addParagraph(QStringLiteral("Change any of them in Settings."), InstrumentTheme::textFaint.resolve(*this), y)
          + 14;
        y = addButtonRow(y);
        break;
    case OnboardingStep::done: {
        y = addTitle(QStringLiteral("Ready"), y) + 10;
        y = addParagraph(QStringLiteral("Kestrune is the reticle in the system tray. A step you skipped stays in this "
                                        "guide, under Settings, About."),
                         secondary, y)
          + 14;
        y = addParagraph(QStringLiteral("Processed on this computer. Nothing left your device."),
                         InstrumentTheme::textPrimary.resolve(*this), y)
          + 14;
        // The last step has neither Skip nor Continue, so it places its single button itself and
        // adds the same 26 pixels that addButtonRow would.
        InstrumentButton* finish =
            addButton(QStringLiteral("Finish"), static_cast<int>(InstrumentButton::Style::primary), [self] {
                if (!self) {
                    return;
                }
                log(QStringLiteral("finished"));
                if (self->onExit) {
                    self->onExit();
                }
            });
        finish->move(rightEdge - finish->width(), y);
        finish->focusRing().refresh();
        y += 26;
        break;
    }
    }
    // A new child widget counts as hidden until it is shown, and button() passes over hidden ones,
    // so this has to come before the focus is set below.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!earlier.contains(child)) {
            child->show();
        }
    }
    // Return goes on: the step's way forward holds the keyboard.
    if (InstrumentButton* forward = m_step == OnboardingStep::done ? button(QStringLiteral("Finish"))
                                                                    : button(QStringLiteral("Continue"))) {
        forward->setFocus(Qt::OtherFocusReason);
    }
    // Leaves 18 pixels under the last row. The size is fixed because the content alone decides it,
    // and it differs from step to step.
    const QSize size(viewWidth, y + 18);
    setFixedSize(size);
    // Lowered before the callback, so a palette change that the owner's reaction brings about is
    // still followed by a rebuild.
    m_rebuilding = false;
    if (onHeightChanged) {
        onHeightChanged(size);
    }
}

void OnboardingView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !m_rebuilding) {
        rebuild();
    }
}

void OnboardingView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), InstrumentTheme::chromeGround.resolve(*this));
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    // The half-pixel inset puts the one-pixel pen on whole pixels; drawn on the bare edge,
    // antialiasing would spread it over two and the outer half would be cut off.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace Kestrune

/*
 * Builds the settings content, a sidebar beside one scroll area per pane, and carries each change
 * to the stored preferences or to the subsystem concerned. All panes are built once in the
 * constructor: beginPane picks the canvas, the row helpers place widgets on it at fixed positions,
 * and each build function passes a running y downwards and returns where it ended. Handlers store
 * first, then log and refresh what depends on the value. Widgets whose colours follow the
 * appearance are remembered for restyle(), and the capture folder is examined away from the main
 * thread.
 */
#include "app/settings/SettingsView.h"

#include "app/capture/CaptureHistory.h"
#include "app/common/AccessibilityNotifications.h"
#include "app/common/FolderLook.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/common/StatusPlateView.h"
#include "app/flows/SingleFrameDelivery.h"
#include "app/settings/HotkeyRecorderView.h"
#include "app/settings/HotkeyRegistrations.h"
#include "app/settings/AutostartEntry.h"
#include "app/settings/OnboardingWindowController.h"
#include "app/settings/PendingRebind.h"
#include "app/recording/RecordingAudioControls.h"
#include "app/settings/SettingsHooks.h"
#include "kit/image/CaptureName.h"
#include "platform/log/SystemLog.h"

#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QTimer>

#include <cmath>

using KestruneKit::CaptureOutput;
namespace ExportEncoder = KestruneKit::ExportEncoder;

namespace Kestrune {
namespace {

// The edges of a pane's column: 20 + 380 = 400. Rows are placed by these numbers and not by a
// layout, so the three values have to change together.
constexpr int left = 20;
constexpr int right = 400;
constexpr int columnWidth = 380;
constexpr int rowHeight = 28;

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"settings", message);
}

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

QString trueFalse(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void applyTextColor(QWidget* widget, const InstrumentTheme::DynamicColor& color, bool light)
{
    // Both roles are set so the colour holds whether a widget draws its text as window text or as
    // field text.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color.resolve(light));
    palette.setColor(QPalette::Text, color.resolve(light));
    widget->setPalette(palette);
}

// Note style: 11.5 points, secondary text, at least 15 points a line, wrapping.
const QString windowShadowNote = QStringLiteral("Windows here have no shadow to keep.");
constexpr int shadowNoteHeight = 18;

QString noteHtml(const QString& text)
{
    // Notes are shown as rich text, so the text is escaped; otherwise a < or & in it would be read
    // as markup.
    return QStringLiteral("<div style=\"line-height:15px\">%1</div>").arg(text.toHtmlEscaped());
}

void styleNote(QLabel* label)
{
    // Used for the notes on screen and for the throwaway labels in tallestNoteHeight. Both must
    // wrap alike, or the measured height would not fit the note shown.
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFont(InstrumentTheme::systemFont(KestruneKit::LaunchAtLogin::noteFontSize));
}

QString containerTitle(ExportEncoder::Container container)
{
    switch (container) {
    case ExportEncoder::Container::png: return QStringLiteral("PNG");
    case ExportEncoder::Container::tiff: return QStringLiteral("TIFF");
    case ExportEncoder::Container::jpeg: return QStringLiteral("JPEG");
    case ExportEncoder::Container::heic: return QStringLiteral("HEIC");
    case ExportEncoder::Container::webp: return QStringLiteral("WebP");
    }
    return QStringLiteral("PNG");
}

QString containerExtension(ExportEncoder::Container container)
{
    // Kept apart from containerTitle because the JPEG suffix is jpg and not the title in lower
    // case. The return after the switch only serves a value outside the enum.
    switch (container) {
    case ExportEncoder::Container::png: return QStringLiteral("png");
    case ExportEncoder::Container::tiff: return QStringLiteral("tiff");
    case ExportEncoder::Container::jpeg: return QStringLiteral("jpg");
    case ExportEncoder::Container::heic: return QStringLiteral("heic");
    case ExportEncoder::Container::webp: return QStringLiteral("webp");
    }
    return QStringLiteral("png");
}

int selectedTag(const QComboBox* popup)
{
    // The tag is the data stored with the item, not its row: for the delay popup it is the number
    // of seconds, for the formats a position in a list. With nothing selected the answer is -1,
    // which range checks in the callers reject.
    return popup->currentIndex() < 0 ? -1 : popup->currentData().toInt();
}

// Paints the sidebar's rows: a rounded, bordered ground under the selected one, the glyph and
// the title.
class SidebarDelegate final : public QStyledItemDelegate {
public:
    // The sidebar decides light or dark: the list's own palette is the style sheet's.
    SidebarDelegate(QWidget* themeSource, QObject* parent)
        : QStyledItemDelegate(parent)
        , m_themeSource(themeSource)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {144, 30}; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool light = m_themeSource ? InstrumentTheme::isLight(*m_themeSource) : false;
        const bool selected = option.state & QStyle::State_Selected;
        // The half pixel puts the one-pixel border on pixel centres, so it is drawn sharp. The
        // bottom gives up two pixels more than the other sides, which leaves a gap between
        // neighbouring rows.
        const QRectF row = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -2.5);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (selected) {
            painter->setPen(QPen(InstrumentTheme::hairlineActive.resolve(light), 1));
            painter->setBrush(InstrumentTheme::groundSelected.resolve(light));
            painter->drawRoundedRect(row, 7, 7);
        }
        const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
        if (!icon.isNull()) {
            const QRect glyph(option.rect.left() + 8, option.rect.top() + 5, 18, 18);
            const QPixmap pixmap = icon.pixmap(glyph.size(), painter->device()->devicePixelRatioF());
            // Tinted: accent when selected, muted otherwise.
            QPixmap tinted(pixmap.size());
            tinted.setDevicePixelRatio(pixmap.devicePixelRatio());
            tinted.fill(Qt::transparent);
            QPainter tint(&tinted);
            tint.drawPixmap(0, 0, pixmap);
            // SourceIn keeps the glyph's transparency and replaces its colours, so a theme icon of
            // any colour becomes a one-colour shape. The rectangle is in device pixels: at ratio 2
            // an 18-point glyph gives 36 by 36, more than the area needs, and the rest is clipped.
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(tinted.rect(), selected ? InstrumentTheme::accent.resolve(light) : InstrumentTheme::textMuted.resolve(light));
            // The tinting painter has to finish before the pixmap it paints on is drawn.
            tint.end();
            painter->drawPixmap(glyph, tinted);
        }
        painter->setFont(InstrumentTheme::systemFont(13));
        painter->setPen(InstrumentTheme::textPrimary.resolve(light));
        // The text starts after 8 points of margin, the 18-point glyph and a gap of 8, and stops 8
        // points before the right edge. A row 144 wide leaves 102 for the title, and a longer one
        // is elided.
        const QRect text(option.rect.left() + 34, option.rect.top() + 5, option.rect.width() - 42, 18);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        painter->restore();
    }

private:
    QPointer<QWidget> m_themeSource;
};

// The order of the sidebar's rows. Rows and panes are matched by position in this array, so the
// list, select() and the constructor's loop all follow it. A new pane also needs a title, an icon
// name and a build function.
constexpr std::array<SettingsPane, 5> allPanes{SettingsPane::general, SettingsPane::capture, SettingsPane::recording,
                                               SettingsPane::hotkeys, SettingsPane::about};

} // namespace

// ---------------------------------------------------------------------------------------------

SettingsSwitch::SettingsSwitch(const QString& accessibleName, QWidget* parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    resize(sizeHint());
}

void SettingsSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        painter.setOpacity(0.4);
    }
    const bool light = InstrumentTheme::isLight(*this);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(light), 1));
    painter.setBrush(isChecked() ? InstrumentTheme::accent.resolve(light) : InstrumentTheme::well.resolve(light));
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob keeps two points of distance from the track's edge. In a switch 38 by 22 the track
    // runs from 1 to 37 and is 20 high, so the knob is 16 wide and stands at 3 when off and at 37
    // - 2 - 16 = 19 when on.
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? InstrumentTheme::white : InstrumentTheme::textMuted.resolve(light));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        painter.setPen(QPen(InstrumentTheme::focusRing.resolve(light), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    }
}

SettingsPaneView::SettingsPaneView(SettingsPane pane, QWidget* parent)
    : QWidget(parent)
    , m_pane(pane)
{
    // The height stays zero until the pane's rows are built and their end is known.
    setGeometry(0, 0, SettingsView::paneWidth, 0);
}

// ---------------------------------------------------------------------------------------------

SettingsSidebarView::SettingsSidebarView(QWidget* parent)
    : QWidget(parent)
    , m_list(new QListWidget(this))
{
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setItemDelegate(new SidebarDelegate(this, m_list));
    m_list->setAccessibleName(QStringLiteral("Settings panes"));
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; outline: none; }"));
    for (const SettingsPane pane : allPanes) {
        // A glyph the icon theme lacks stays empty.
        auto* item = new QListWidgetItem(QIcon::fromTheme(iconName(pane)), title(pane), m_list);
        item->setSizeHint({144, 30});
    }
    // Done before the connection below, so filling the list does not report a selection.
    m_list->setCurrentRow(0);
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        // A list without a current row reports -1. The comparison with m_selected ends the circle
        // in which showPane calls select(), which changes the row and would call onSelect again.
        if (row < 0 || row >= static_cast<int>(allPanes.size()) || allPanes[static_cast<size_t>(row)] == m_selected) {
            return;
        }
        m_selected = allPanes[static_cast<size_t>(row)];
        if (onSelect) {
            onSelect(m_selected);
        }
    });
}

void SettingsSidebarView::select(SettingsPane pane)
{
    const auto found = std::find(allPanes.begin(), allPanes.end(), pane);
    if (found == allPanes.end()) {
        return;
    }
    // Set first, so the list's report of the change does not call onSelect.
    m_selected = pane;
    m_list->setCurrentRow(static_cast<int>(found - allPanes.begin()));
}

QString SettingsSidebarView::title(SettingsPane pane)
{
    switch (pane) {
    case SettingsPane::general: return QStringLiteral("General");
    case SettingsPane::capture: return QStringLiteral("Capture");
    case SettingsPane::recording: return QStringLiteral("Recording");
    case SettingsPane::hotkeys: return QStringLiteral("Hotkeys");
    case SettingsPane::about: return QStringLiteral("About");
    }
    return {};
}

QString SettingsSidebarView::iconName(SettingsPane pane)
{
    // These names follow the desktop's common icon naming, so the user's icon theme supplies the
    // glyphs.
    switch (pane) {
    case SettingsPane::general: return QStringLiteral("preferences-system");
    case SettingsPane::capture: return QStringLiteral("camera-photo");
    case SettingsPane::recording: return QStringLiteral("media-record");
    case SettingsPane::hotkeys: return QStringLiteral("input-keyboard");
    case SettingsPane::about: return QStringLiteral("help-about");
    }
    return {};
}

void SettingsSidebarView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // The delegate picks its colours while painting, so a new palette shows only after the
        // rows are painted again.
        m_list->viewport()->update();
    }
    QWidget::changeEvent(event);
}

void SettingsSidebarView::resizeEvent(QResizeEvent*)
{
    // As wide as a row's size hint, with a margin of 8 at the left and the top. The limit keeps
    // the height from going negative while the view is still lower than that margin.
    m_list->setGeometry(8, 8, 144, std::max(0, height() - 8));
}

// ---------------------------------------------------------------------------------------------

SettingsView::SettingsView(QWidget* parent)
    : QWidget(parent)
    , m_sidebar(new SettingsSidebarView(this))
    , m_divider(new QWidget(this))
{
    m_divider->setAutoFillBackground(true);
    // The divider is filled like the lines between sections, so restyle colours it together with
    // them.
    m_wells.push_back(m_divider);
    const auto stored = Preferences::stringValue(Preferences::Key::settingsPane);
    // A missing pane name and one that no longer names a pane both fall back to General.
    m_currentPane = (stored ? KestruneKit::fromRawValue<SettingsPane>(*stored) : std::nullopt).value_or(SettingsPane::general);
    setGeometry(0, 0, width, 0);
    for (const SettingsPane pane : allPanes) {
        auto* view = new SettingsPaneView(pane);
        m_panes[pane] = view;
        auto* scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The pane keeps the height its rows need and scrolls when the window is lower, instead of
        // being squeezed to the viewport.
        scroll->setWidgetResizable(false);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setAutoFillBackground(false);
        scroll->setWidget(view);
        // Switched off only after setWidget, because setWidget turns background filling on for the
        // widget it takes.
        view->setAutoFillBackground(false);
        scroll->hide();
        m_paneScrolls[pane] = scroll;
    }
    const int end = buildPanes();
    // buildPanes sizes each pane before it starts the next one, but only returns the end of the
    // last, so About gets its height here.
    m_panes[SettingsPane::about]->resize(paneWidth, end + bottomMargin);

    QPointer<SettingsView> self(this);
    m_sidebar->onSelect = [self](SettingsPane pane) {
        if (self) {
            self->showPane(pane, true);
        }
    };
    m_sidebar->select(m_currentPane);
    // Shown directly, since showPane returns early for the pane that is already current.
    m_paneScrolls[m_currentPane]->show();
    const auto heights = paneHeights();
    // As tall as the tallest pane, so no pane has to scroll at this size.
    resize(width, heights.empty() ? 0 : *std::max_element(heights.begin(), heights.end()));
    // Application activation is sent to the application object and window activation to the
    // top-level window, which may not be this view's yet, so the filter sits on the application.
    qApp->installEventFilter(this);
}

SettingsView::~SettingsView()
{
    qApp->removeEventFilter(this);
}

void SettingsView::resizeEvent(QResizeEvent*)
{
    // Only the height varies. The extra point in the panes' x leaves room for the divider.
    const int h = height();
    m_sidebar->setGeometry(0, 0, sidebarWidth, h);
    m_divider->setGeometry(sidebarWidth, 0, 1, h);
    for (auto& [pane, scroll] : m_paneScrolls) {
        scroll->setGeometry(sidebarWidth + 1, 0, paneWidth, h);
    }
}

bool SettingsView::event(QEvent* event)
{
    // Every colour follows the appearance, also while the window is open.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Polish) {
        // restyle sets palettes and style sheets on child widgets only, so it does not bring
        // another palette change to this view.
        restyle();
    }
    return QWidget::event(event);
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event)
{
    // Coming back to the application or to this window: the login row and the folder may have
    // been changed elsewhere meanwhile.
    if (event->type() == QEvent::ApplicationActivate && watched == qApp) {
        applyLaunchRow(KestruneKit::LaunchAtLogin::row(autostartStatus()), false);
    } else if (event->type() == QEvent::WindowActivate && watched == window()) {
        refreshCaptureFolder();
    }
    return false;
}

void SettingsView::showPane(SettingsPane pane, bool remember)
{
    // Choosing the shown pane again does nothing, so it is neither stored nor reported twice.
    if (pane == m_currentPane) {
        return;
    }
    m_paneScrolls[m_currentPane]->hide();
    m_currentPane = pane;
    m_paneScrolls[pane]->show();
    // After a click in the sidebar this finds the row already chosen. It matters when the pane is
    // changed from code, where the sidebar has to follow without calling back.
    m_sidebar->select(pane);
    // A caller can show a pane without making it the one that settings open at next time.
    if (remember) {
        Preferences::setSettingsPane(pane);
    }
    if (onPaneChange) {
        onPaneChange(pane);
    }
}

std::vector<int> SettingsView::paneHeights() const
{
    std::vector<int> heights;
    for (const auto& [pane, view] : m_panes) {
        heights.push_back(view->height());
    }
    return heights;
}

void SettingsView::setTextColor(QWidget* widget, const InstrumentTheme::DynamicColor& color)
{
    applyTextColor(widget, color, InstrumentTheme::isLight(*this));
    // The colour is kept by address and resolved again at every restyle, so it has to outlive this
    // view. The theme's own colours do; a temporary one would leave a dangling pointer.
    m_tinted.push_back({widget, &color});
}

void SettingsView::restyle()
{
    const bool light = InstrumentTheme::isLight(*this);
    for (const auto& [widget, color] : m_tinted) {
        if (widget) {
            applyTextColor(widget, *color, light);
        }
    }
    // A style sheet does not follow the palette, so it is written anew with the colours of the
    // present appearance. The HexArgb form keeps the alpha of translucent colours. buildGeneral
    // calls restyle itself once the segments exist.
    if (m_segments) {
        // Segments: one well with the chosen one raised and outlined in the accent.
        m_segments->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; }"
                           "QPushButton:checked { background: %4; color: %5; border-color: %6; }")
                .arg(InstrumentTheme::well.resolve(light).name(QColor::HexArgb), InstrumentTheme::textSecondary.resolve(light).name(QColor::HexArgb),
                     InstrumentTheme::hairline.resolve(light).name(QColor::HexArgb), InstrumentTheme::groundSelected.resolve(light).name(QColor::HexArgb),
                     InstrumentTheme::textPrimary.resolve(light).name(QColor::HexArgb), InstrumentTheme::accent.resolve(light).name(QColor::HexArgb)));
    }
    for (const auto& widget : m_wells) {
        if (widget) {
            QPalette palette = widget->palette();
            palette.setColor(QPalette::Window, InstrumentTheme::well.resolve(light));
            widget->setPalette(palette);
        }
    }
}

// --- row kinds --------------------------------------------------------------------------------

int SettingsView::beginPane(SettingsPane pane)
{
    // The row helpers create their widgets on m_canvas, so each build function has to call this
    // before it adds anything.
    m_canvas = m_panes[pane];
    return 0;
}

int SettingsView::addSectionHead(const QString& title, int y)
{
    auto* label = new QLabel(title, m_canvas);
    label->setFont(InstrumentTheme::displayFont(13, QFont::DemiBold));
    setTextColor(label, InstrumentTheme::textPrimary);
    label->setGeometry(left, y, columnWidth, 17);
    // 17 points for the title and 10 below it before the first row.
    return y + 27;
}

QLabel* SettingsView::addRowLabel(const QString& text, int y, int labelWidth)
{
    auto* label = new QLabel(m_canvas);
    label->setFont(InstrumentTheme::systemFont(13));
    setTextColor(label, InstrumentTheme::textPrimary);
    label->setGeometry(left, y + 5, labelWidth, 18);
    // Only the drawn text is shortened; the accessible name keeps it whole. The label is 18 high
    // and starts 5 lower than the row, which centres it in the row's 28 points.
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, labelWidth));
    label->setAccessibleName(text);
    return label;
}

void SettingsView::placeRight(QWidget* control, int y)
{
    // Takes the size hint of this moment, so a control must have its content before it is placed.
    // One that is 38 by 22 ends up at x = 400 - 38 = 362, 3 points below the top of the row.
    const QSize size = control->sizeHint();
    control->setGeometry(right - size.width(), y + (rowHeight - size.height()) / 2, size.width(), size.height());
}

SettingsSwitch* SettingsView::addSwitchRow(const QString& title, bool isOn, void (SettingsView::*action)(), int y)
{
    auto* control = new SettingsSwitch(title, m_canvas);
    control->setChecked(isOn);
    placeRight(control, y);
    // The control is placed first because the label gets the room left of it: with the control at
    // 362 that is 362 - 12 - 20 = 330 points.
    addRowLabel(title, y, control->x() - 12 - left);
    if (action) {
        // clicked comes only from a real click or key press, not from setChecked. That lets code
        // correct a switch without storing the value again. Rows that pass no action connect their
        // own handler.
        connect(control, &QAbstractButton::clicked, this, action);
    }
    return control;
}

QComboBox* SettingsView::addPopupRow(const QString& title, const std::vector<std::pair<QString, int>>& items, int tag,
                                     void (SettingsView::*action)(), int y)
{
    addRowLabel(title, y, 220);
    auto* popup = new QComboBox(m_canvas);
    popup->setAccessibleName(title);
    for (const auto& [text, itemTag] : items) {
        popup->addItem(text, itemTag);
    }
    // findData answers -1 for a stored value that is not on offer; the first item is then shown,
    // and nothing is stored until the user picks one.
    popup->setCurrentIndex(std::max(0, popup->findData(tag)));
    placeRight(popup, y);
    // activated reports the user's choice only, so filling the popup or setting its index from
    // code does not run the handler.
    connect(popup, &QComboBox::activated, this, action);
    return popup;
}

InstrumentButton* SettingsView::addButtonRow(const QString& title, std::function<void(SettingsView&)> action, int x, int y)
{
    QPointer<SettingsView> self(this);
    auto* button = new InstrumentButton(title, InstrumentButton::Style::secondary, [self, action] {
        if (self) {
            // The action receives the view as an argument, which lets callers pass a member
            // function as well as a lambda. The guarded pointer covers a press that arrives after
            // the view is gone.
            action(*self);
        }
    }, m_canvas);
    button->move(x, y);
    button->resize(button->sizeHint());
    return button;
}

QLabel* SettingsView::addNote(const QString& text, int y, int noteHeight)
{
    auto* note = new QLabel(m_canvas);
    styleNote(note);
    setTextColor(note, InstrumentTheme::textSecondary);
    note->setText(noteHtml(text));
    note->setGeometry(left, y, columnWidth, noteHeight);
    return note;
}

void SettingsView::addDivider(int y)
{
    auto* line = new QWidget(m_canvas);
    line->setAutoFillBackground(true);
    // The line gets its colour from restyle, which runs again when the view is polished for its
    // first showing.
    m_wells.push_back(line);
    line->setGeometry(left, y, columnWidth, 1);
}

int SettingsView::tallestNoteHeight(const QStringList& texts, int noteWidth)
{
    // Measures with labels that are never shown. The result reserves room for the longest text a
    // note can take, so the rows do not move when the text changes. An empty list gives 0.
    int tallest = 0;
    for (const QString& text : texts) {
        QLabel label;
        styleNote(&label);
        label.setText(noteHtml(text));
        tallest = std::max(tallest, label.heightForWidth(noteWidth));
    }
    return tallest;
}

// --- panes ------------------------------------------------------------------------------------

int SettingsView::buildPanes()
{
    int end = buildGeneral();
    // m_canvas is still the pane just built, so its height has to be set before the next build
    // function moves on.
    m_canvas->resize(paneWidth, end + bottomMargin);
    end = buildCapture();
    m_canvas->resize(paneWidth, end + bottomMargin);
    end = buildRecording();
    m_canvas->resize(paneWidth, end + bottomMargin);
    end = buildHotkeys();
    m_canvas->resize(paneWidth, end + bottomMargin);
    return buildAbout();
}

int SettingsView::buildGeneral()
{
    int y = beginPane(SettingsPane::general);
    y = addSectionHead(QStringLiteral("Appearance"), y);
    auto* segments = new QWidget(m_canvas);
    m_segments = segments;
    segments->setGeometry(left, y, columnWidth, 24);
    segments->setAccessibleName(QStringLiteral("Appearance"));
    segmented = new QButtonGroup(segments);
    const QStringList labels{QStringLiteral("Dark"), QStringLiteral("Light"), QStringLiteral("System")};
    const auto order = std::array{Preferences::AppearanceChoice::dark, Preferences::AppearanceChoice::light,
                                  Preferences::AppearanceChoice::system};
    // The position in this order is the segment's id, and appearanceChanged turns the id back
    // through the same order, so the two arrays must match. A value not found gives 3, and the
    // first segment is then checked.
    const int stored = static_cast<int>(std::find(order.begin(), order.end(), Preferences::appearance()) - order.begin());
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(labels[i], segments);
        button->setCheckable(true);
        button->setFont(InstrumentTheme::systemFont(12));
        button->setAccessibleName(labels[i]);
        // Whole-number division puts the segments at 0, 126 and 253, each 126 wide, so the last
        // ends at 379, one point short of the column.
        button->setGeometry(i * columnWidth / 3, 0, columnWidth / 3, 24);
        segmented->addButton(button, i);
    }
    segmented->button(stored < 3 ? stored : 0)->setChecked(true);
    connect(segmented, &QButtonGroup::idClicked, this, &SettingsView::appearanceChanged);
    restyle();
    y += 38;
    addDivider(y);
    y += 1 + 14;
    y = addSectionHead(QStringLiteral("Startup"), y);
    // Off is only a starting value: applyLaunchRow below sets the real state once the note exists
    // as well, because it does nothing while either is missing.
    launchSwitch = addSwitchRow(QStringLiteral("Open Kestrune at login"), false, &SettingsView::launchAtLoginChanged, y);
    y += 36;
    addButtonRow(QStringLiteral("Open Startup Applications"), [](SettingsView&) { openStartupApplications(); }, left, y);
    y += static_cast<int>(InstrumentButton::buttonHeight) + 8;
    const int noteHeight = tallestNoteHeight(KestruneKit::LaunchAtLogin::notes(), columnWidth);
    launchNote = addNote(QString(), y, noteHeight);
    applyLaunchRow(KestruneKit::LaunchAtLogin::row(autostartStatus()), false);
    // The note's height is counted even while the note is hidden, so the pane does not need a new
    // size when it appears.
    return y + noteHeight;
}

int SettingsView::buildCapture()
{
    int y = beginPane(SettingsPane::capture);
    y = addSectionHead(QStringLiteral("Capture"), y);
    addRowLabel(QStringLiteral("Save captures to"), y, 150);
    captureFolderValue = new QLabel(m_canvas);
    captureFolderValue->setFont(InstrumentTheme::systemFont(13));
    setTextColor(captureFolderValue, InstrumentTheme::textSecondary);
    captureFolderValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // 178 + 222 = 400, the right edge of the column; long folder names are elided to this width.
    captureFolderValue->setGeometry(178, y + 5, 222, 18);
    captureFolderValue->setAccessibleName(QStringLiteral("Capture folder"));
    y += 36;
    chooseFolderButton = addButtonRow(QStringLiteral("Choose folder"), &SettingsView::chooseCaptureFolder, left, y);
    chooseFolderButton->setAccessibleName(QStringLiteral("Choose capture folder"));
    useDesktopButton = addButtonRow(QStringLiteral("Use Desktop"), &SettingsView::useDesktopFolder,
                                    left + chooseFolderButton->width() + 8, y);
    useDesktopButton->setAccessibleName(QStringLiteral("Use Desktop for captures"));
    // Called when both buttons exist, because the answer decides whether Use Desktop is shown.
    refreshCaptureFolder();
    y += static_cast<int>(InstrumentButton::buttonHeight) + 8;

    const auto& containers = CaptureOutput::availableContainers();
    std::vector<std::pair<QString, int>> formats;
    for (size_t i = 0; i < containers.size(); ++i) {
        // The tag is the position in availableContainers, and captureFormatChanged looks it up in
        // the same list. A stored format that this system does not offer shows the first one, and
        // the stored choice is left alone.
        formats.emplace_back(containerTitle(containers[i]), static_cast<int>(i));
    }
    const auto stored = std::find(containers.begin(), containers.end(), Preferences::captureContainer());
    captureFormatPopup = addPopupRow(QStringLiteral("Save captures as"), formats,
                                     stored == containers.end() ? 0 : static_cast<int>(stored - containers.begin()),
                                     &SettingsView::captureFormatChanged, y);
    y += 28;
    captureScalePopup = addPopupRow(QStringLiteral("Save at"), {{QStringLiteral("Screen resolution"), 0}, {QStringLiteral("1x"), 1}},
                                    Preferences::captureScale() == CaptureOutput::Scale::oneX ? 1 : 0,
                                    &SettingsView::captureScaleChanged, y);
    y += 28;
    addRowLabel(QStringLiteral("Name captures"), y, 150);
    captureNameField = new QLineEdit(m_canvas);
    captureNameField->setGeometry(170, y + 3, 230, 22);
    captureNameField->setFont(InstrumentTheme::systemFont(13));
    captureNameField->setText(Preferences::captureNameTemplate());
    captureNameField->setPlaceholderText(KestruneKit::CaptureName::defaultTemplate);
    captureNameField->setAccessibleName(QStringLiteral("Name captures"));
    // textEdited is sent for typing only, so the setText above does not write the template back.
    // Every keystroke is stored; no separate confirmation is needed.
    connect(captureNameField, &QLineEdit::textEdited, this, &SettingsView::storeNameTemplate);
    y += 28;
    captureNameExample = new QLabel(m_canvas);
    captureNameExample->setGeometry(left, y, columnWidth, 16);
    captureNameExample->setFont(InstrumentTheme::systemFont(11.5));
    setTextColor(captureNameExample, InstrumentTheme::textSecondary);
    captureNameExample->setAccessibleName(QStringLiteral("Next capture name"));
    refreshNamePreview();
    y += 24;
    // X11 draws no shadow around windows, so a window capture has none to keep: the switch shows
    // off and cannot be changed, and the stored choice stays as it is for a system that has them.
    windowShadowSwitch = addSwitchRow(QStringLiteral("Window captures keep the shadow"), false, nullptr, y);
    windowShadowSwitch->setEnabled(false);
    windowShadowSwitch->setAccessibleDescription(windowShadowNote);
    // One line of note under the row; the rows below move down by its height.
    addNote(windowShadowNote, y + 24, 16);
    // The note covers y + 24 to y + 40 and the next row starts at y + 46, which leaves 6 points
    // between them.
    y += 28 + shadowNoteHeight;
    delayedCapturePopup = addPopupRow(QStringLiteral("Delayed capture waits"),
                                      {{QStringLiteral("3 seconds"), 3}, {QStringLiteral("5 seconds"), 5}, {QStringLiteral("10 seconds"), 10}},
                                      Preferences::delayedCaptureSeconds(), &SettingsView::delayedCaptureSecondsChanged, y);
    y += 28;
    shutterSwitch = addSwitchRow(QStringLiteral("Shutter sound"), Preferences::shutterSoundEnabled(), nullptr, y);
    // The button has already changed its state when clicked is sent, so the argument is the new
    // value.
    connect(shutterSwitch, &QAbstractButton::clicked, this, [](bool on) {
        Preferences::setBool(Preferences::Key::shutterSoundEnabled, on);
        log(QStringLiteral("shutter sound ") + onOff(on));
    });
    return y + 28;
}

int SettingsView::buildRecording()
{
    int y = beginPane(SettingsPane::recording);
    y = addSectionHead(QStringLiteral("Recording"), y);
    // Created empty and filled by the same function that later follows device changes, so both
    // show the choices by the same rules.
    microphonePopup = addPopupRow(QStringLiteral("Microphone"), {}, 0, &SettingsView::microphoneChanged, y);
    fillMicrophonePopup(RecordingAudioControls::current());
    connect(&RecordingAudioNotifier::shared(), &RecordingAudioNotifier::recordingAudioControlsChanged, this,
            &SettingsView::recordingAudioChanged);
    // The rows below are placed at multiples of 28 from the unchanged y, so inserting one means
    // shifting the offsets after it and the returned height.
    recordsComputerAudioSwitch = addSwitchRow(QStringLiteral("Record computer audio"), Preferences::recordsComputerAudio(), nullptr, y + 28);
    connect(recordsComputerAudioSwitch, &QAbstractButton::clicked, this, [](bool on) {
        Preferences::setBool(Preferences::Key::recordsComputerAudio, on);
        log(QStringLiteral("computer audio ") + onOff(on));
    });
    separateTracksSwitch = addSwitchRow(QStringLiteral("Keep microphone and computer tracks separate"),
                                        Preferences::keepsAudioTracksSeparate(), nullptr, y + 56);
    connect(separateTracksSwitch, &QAbstractButton::clicked, this, [](bool on) {
        Preferences::setBool(Preferences::Key::keepsAudioTracksSeparate, on);
        log(QStringLiteral("separate audio tracks ") + onOff(on));
    });
    gifFrameRatePopup = addPopupRow(QStringLiteral("GIF frame rate"),
                                    {{QStringLiteral("10 per second"), 10}, {QStringLiteral("15 per second"), 15},
                                     {QStringLiteral("20 per second"), 20}, {QStringLiteral("25 per second"), 25}},
                                    Preferences::gifFramesPerSecond(), &SettingsView::gifFrameRateChanged, y + 84);
    opensTrimSwitch = addSwitchRow(QStringLiteral("Open trim after every recording"), Preferences::opensTrimAfterRecording(), nullptr, y + 112);
    connect(opensTrimSwitch, &QAbstractButton::clicked, this, [](bool on) {
        Preferences::setBool(Preferences::Key::opensTrimAfterRecording, on);
        log(QStringLiteral("open trim after recording ") + onOff(on));
    });
    return y + 112 + 28;
}

int SettingsView::buildHotkeys()
{
    int y = beginPane(SettingsPane::hotkeys);
    y = addSectionHead(QStringLiteral("Hotkeys"), y);
    QPointer<SettingsView> self(this);
    for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
        auto* label = new QLabel(m_canvas);
        label->setFont(InstrumentTheme::systemFont(13));
        setTextColor(label, InstrumentTheme::textPrimary);
        label->setGeometry(left, y + 4, 183, 18);
        label->setText(action.title());
        if (action == HotkeyAction::make(HotkeyAction::Case::delayedCapture)) {
            // Kept because delayedCaptureSecondsChanged rewrites this title when the wait changes;
            // the other labels stay as they are built.
            delayedCaptureShortcutTitle = label;
        }
        auto* recorder = new HotkeyRecorderView(action, m_canvas);
        recorder->setGeometry(208, y, 195, 26);
        // A change in one recorder redraws the others too, so no recorder is left showing an
        // outdated chord.
        recorder->onChanged = [self] {
            if (self) {
                self->redrawRecorders();
            }
        };
        recorders.push_back(recorder);
        y += 30;
    }
    const QString text = QStringLiteral("The system cannot report every conflict. If a capture fires in two apps, change the shortcut here.");
    const int noteHeight = tallestNoteHeight({text}, columnWidth);
    addNote(text, y + 4, noteHeight);
    y += noteHeight + 16;
    // A settlement can put an earlier chord back after the recorder has finished, and the
    // recorders then have to be drawn again.
    connect(&PendingRebind::Notifier::shared(), &PendingRebind::Notifier::hotkeysRestored, this, &SettingsView::redrawRecorders);
    addButtonRow(QStringLiteral("Reset to defaults"), &SettingsView::resetHotkeys, left, y);
    return y + static_cast<int>(InstrumentButton::buttonHeight);
}

int SettingsView::buildAbout()
{
    int y = beginPane(SettingsPane::about);
    y = addSectionHead(QStringLiteral("About"), y);
    addButtonRow(QStringLiteral("Show the welcome guide"), &SettingsView::showWelcomeGuide, left, y);
    y += static_cast<int>(InstrumentButton::buttonHeight) + 14;
    auto* plate = new StatusPlateView(QStringLiteral("CAPTURES NEVER LEAVE THIS COMPUTER"), InstrumentTheme::plateTextMuted, m_canvas);
    plate->setAccessibleName(QStringLiteral("Captures never leave this computer"));
    plate->move(right - plate->width(), y);
    const QString identity = aboutIdentity();
    // The identity stands left of the plate, as far from it as a row's label is from its control.
    // The plate's sentence is long here: where the identity would still be cut, the plate takes
    // the row below, at the same right edge.
    const int natural = QFontMetrics(InstrumentTheme::systemFont(13)).horizontalAdvance(identity);
    // A plate 300 wide stands at 100 and leaves 100 - 12 - 20 = 68 points. An identity that needs
    // 90 then gets the whole 380, and the plate moves down by 28. One that needs 60 stays beside
    // the plate.
    int identityWidth = plate->x() - 12 - left;
    int plateRow = 0;
    if (natural > identityWidth) {
        identityWidth = columnWidth;
        plateRow = 24 + 4;
        plate->move(plate->x(), y + plateRow);
    }
    QLabel* label = addRowLabel(identity, y - 2, identityWidth);
    label->move(left, y + 3);
    // True only if the identity is wider than the room it finally got, so the shortened text
    // leaves a trace in the log.
    if (natural > label->width()) {
        log(QStringLiteral("About identity truncated, \"%1\" needs %2pt of %3").arg(identity).arg(natural).arg(label->width()));
    }
    y += plateRow + 24 + 14;
    addDivider(y);
    y += 1 + 14;
    y = addSectionHead(QStringLiteral("Updates"), y);
    SettingsHooks& hooks = SettingsHooks::shared();
    updateSwitch = addSwitchRow(QStringLiteral("Check for updates automatically"), hooks.automaticUpdateChecks(), nullptr, y);
    connect(updateSwitch, &QAbstractButton::clicked, this, [this](bool on) {
        SettingsHooks::shared().setAutomaticUpdateChecks(on);
        log(QStringLiteral("automatic update checks ") + onOff(on));
        // An updater that cannot check on its own springs the switch back.
        updateSwitch->setChecked(SettingsHooks::shared().automaticUpdateChecks());
    });
    y += 36;
    checkNowButton = addButtonRow(QStringLiteral("Check for updates now"), &SettingsView::checkForUpdatesNow, left, y);
    // Asked once now, since observeUpdates reports later changes only.
    refreshCheckNowButton(hooks.canCheckForUpdates());
    QPointer<SettingsView> self(this);
    hooks.observeUpdates(this, [self] {
        if (self) {
            self->refreshCheckNowButton(SettingsHooks::shared().canCheckForUpdates());
        }
    });
    return y + static_cast<int>(InstrumentButton::buttonHeight);
}

QString SettingsView::aboutIdentity()
{
    const QString name = QStringLiteral("Kestrune");
    const QString version = QCoreApplication::applicationVersion();
    // Without a version set on the application the name stands alone, with no trailing space.
    return version.isEmpty() ? name : name + QLatin1Char(' ') + version;
}

// --- actions ----------------------------------------------------------------------------------

void SettingsView::appearanceChanged(int segment)
{
    const auto order = std::array{Preferences::AppearanceChoice::dark, Preferences::AppearanceChoice::light,
                                  Preferences::AppearanceChoice::system};
    // Stored before the hook is called, because applyAppearance takes no argument and works from
    // the stored choice. An id outside the three segments is treated as Dark.
    Preferences::setAppearance(segment >= 0 && segment < 3 ? order[static_cast<size_t>(segment)] : order[0]);
    SettingsHooks::shared().applyAppearance();
    log(QStringLiteral("appearance set to ") + KestruneKit::rawValue(Preferences::appearance()));
}

void SettingsView::launchAtLoginChanged()
{
    // The click has already flipped the switch, so its state is what the user wants. The status is
    // read back after the attempt, and the switch goes to what was settled, which can be the
    // opposite of the wish.
    const bool wish = launchSwitch->isChecked();
    setAutostartEnabled(wish);
    const auto row = KestruneKit::LaunchAtLogin::row(wish, autostartStatus());
    log(QStringLiteral("open at login asked %1, settled %2").arg(trueFalse(wish), trueFalse(row.isOn)));
    applyLaunchRow(row, true);
}

void SettingsView::applyLaunchRow(const KestruneKit::LaunchAtLoginRow& row, bool announce)
{
    if (!launchSwitch || !launchNote) {
        return;
    }
    launchSwitch->setChecked(row.isOn);
    launchNote->setText(noteHtml(row.note.value_or(QString())));
    launchNote->setAccessibleName(row.note.value_or(QString()));
    // Without a note the label is hidden but its place stays reserved. The alert below goes out
    // only when the user changed the switch and there is something to say.
    launchNote->setVisible(row.note.has_value());
    if (announce && row.note) {
        // An alert on the note makes the screen reader speak it at once.
        QAccessibleEvent event(launchNote, QAccessible::Alert);
        AccessibilityNotifications::post(&event);
    }
}

void SettingsView::chooseCaptureFolder()
{
    // The dialog opens where the capture folder last answered: opening it in a folder that does not
    // answer would hold the interface before the user has browsed anywhere.
    QFileDialog dialog(window(), QStringLiteral("Choose the folder new captures are saved to."),
                       m_answeredCaptureFolder ? m_answeredCaptureFolder->folder : QDir::homePath());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog.setWindowTitle(QStringLiteral("Choose the folder new captures are saved to."));
    window()->activateWindow();
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        const QString folder = QDir::cleanPath(QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath());
        // By its name: seeing through links would ask the folder on this thread.
        if (folder == QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation))) {
            // No stored folder stands for the Desktop, so choosing the Desktop by hand has the
            // same effect as the Use Desktop button.
            Preferences::setCaptureDirectory(std::nullopt);
            log(QStringLiteral("capture folder Desktop"));
        } else {
            Preferences::setCaptureDirectory(folder);
            log(QStringLiteral("capture folder ") + folder);
        }
    } else {
        log(QStringLiteral("capture folder panel cancelled"));
    }
    // Runs after a cancelled dialog as well, since folders may have changed while it was open.
    refreshCaptureFolder();
}

void SettingsView::useDesktopFolder()
{
    Preferences::setCaptureDirectory(std::nullopt);
    log(QStringLiteral("capture folder Desktop"));
    refreshCaptureFolder();
}

void SettingsView::refreshCaptureFolder()
{
    if (!captureFolderValue) {
        return;
    }
    // The stored setting names the folder at once. Whether it is still there (else captures go to
    // the Desktop) and whether a link makes it the Desktop asks the folders, which may not answer:
    // that is looked at on a thread of its own, and shown once it answers.
    const CaptureFolderByName named = captureDestinationByName();
    // An earlier answer is used only if it was given for the same stored folder. The row then does
    // not jump from the plain name to the resolved one at every refresh.
    if (m_answeredCaptureFolder && m_answeredCaptureFolder->named == named.folder) {
        showCaptureFolder(m_answeredCaptureFolder->folder, m_answeredCaptureFolder->desktop);
    } else {
        showCaptureFolder(named.folder, named.desktop);
    }
    // One look at a time: exchange returns the old value, so a second call finds true, asks for a
    // repeat and leaves. The flag is shared with the worker, which may still be running when this
    // view is gone.
    if (m_captureFolderLooking->exchange(true)) {
        m_captureFolderLookAgain = true;
        return;
    }
    m_captureFolderLookAgain = false;
    const auto looking = m_captureFolderLooking;
    const auto asked = std::make_shared<FolderLook::Asked>();
    // The work on the other thread captures only shared objects and never this view. The asked
    // object lets the main thread name the folder that was being waited for when the time runs
    // out.
    FolderLook::ask<std::pair<QString, bool>>(
        this,
        [looking, asked] {
            const QString folder = captureDestinationFolder(asked.get());
            const bool desktop = isDesktopFolder(folder);
            // Cleared by the worker and not by the reply. If the folder hangs past the limit, the
            // flag stays set until the worker gets free, so repeated refreshes do not pile up
            // waiting threads.
            looking->store(false);
            return std::pair(folder, desktop);
        },
        FolderLook::limit,
        [this, asked, named = named.folder](std::optional<std::pair<QString, bool>> answer) {
            if (!answer) {
                // Forgetting the old answer makes the next refresh show the stored name, and the
                // folder dialog opens in the home folder instead of one that hangs.
                m_answeredCaptureFolder.reset();
                log(QStringLiteral("capture folder %1 did not answer within %2 s, shown by its stored name")
                        .arg(asked->get())
                        .arg(FolderLook::limit.count() / 1000));
                return;
            }
            m_answeredCaptureFolder = AnsweredFolder{named, answer->first, answer->second};
            // A refresh was asked for while this look ran, so the setting may have changed since.
            // The answer is kept under the name it was asked for, and a new look decides what is
            // shown.
            if (std::exchange(m_captureFolderLookAgain, false)) {
                refreshCaptureFolder();
                return;
            }
            showCaptureFolder(answer->first, answer->second);
        });
}

void SettingsView::showCaptureFolder(const QString& folder, bool desktop)
{
    // Only the last part of the path is shown, so /data/shots/work appears as work; the tooltip
    // has the whole path.
    const QString shown = desktop ? QStringLiteral("Desktop") : QDir(folder).dirName();
    captureFolderValue->setText(captureFolderValue->fontMetrics().elidedText(shown, Qt::ElideRight, captureFolderValue->width()));
    captureFolderValue->setToolTip(QDir::cleanPath(folder));
    if (useDesktopButton) {
        useDesktopButton->setVisible(!desktop);
    }
}

void SettingsView::captureFormatChanged()
{
    const auto& containers = CaptureOutput::availableContainers();
    const int tag = selectedTag(captureFormatPopup);
    if (tag < 0 || tag >= static_cast<int>(containers.size())) {
        return;
    }
    const auto container = containers[static_cast<size_t>(tag)];
    Preferences::setCaptureContainer(container);
    log(QStringLiteral("capture format ") + containerTitle(container));
    // The example name ends in the format's extension, so it has to be drawn again.
    refreshNamePreview();
}

void SettingsView::captureScaleChanged()
{
    const QString scale = selectedTag(captureScalePopup) == 1 ? QStringLiteral("oneX") : QStringLiteral("screen");
    Preferences::setString(Preferences::Key::captureScale, scale);
    log(QStringLiteral("capture scale ") + scale);
    // The example can contain the pixel size, which depends on the scale.
    refreshNamePreview();
}

void SettingsView::storeNameTemplate()
{
    Preferences::setString(Preferences::Key::captureNameTemplate, captureNameField->text());
    refreshNamePreview();
}

QSize SettingsView::previewPixelSize(qreal scale, QSizeF screenSize, CaptureOutput::Scale captureScale)
{
    // The screen size is in points and scale converts it to pixels. At scale 2, 1440 by 900 gives
    // 2880 by 1800 at screen resolution; for 1x the divisor is 2 as well, and 1440 by 900 remains.
    // Rounding matters for fractional scales.
    const qreal d = captureScale == CaptureOutput::Scale::oneX ? scale : 1;
    return {static_cast<int>(std::round(screenSize.width() * scale / d)), static_cast<int>(std::round(screenSize.height() * scale / d))};
}

void SettingsView::refreshNamePreview()
{
    if (!captureNameExample) {
        return;
    }
    // The application's name is looked up only here. The tick every second draws with the
    // remembered name and does not ask again.
    m_previewApp = SingleFrameDelivery::frontmostApplicationName();
    renderNamePreview();
    schedulePreviewTick();
}

void SettingsView::schedulePreviewTick()
{
    // The name carries the time to the second: the preview is drawn again as each second begins,
    // so it names what a capture made now would be called.
    if (m_previewClock == nullptr) {
        m_previewClock = new QTimer(this);
        m_previewClock->setSingleShot(true);
        m_previewClock->setTimerType(Qt::PreciseTimer);
        connect(m_previewClock, &QTimer::timeout, this, [this] {
            // While the example is not visible the tick draws nothing, but it still sets the next
            // one, so the time is right again soon after the pane is shown.
            if (captureNameExample && captureNameExample->isVisible()) {
                renderNamePreview();
            }
            schedulePreviewTick();
        });
    }
    // At 250 milliseconds into a second this waits 755, which lands 5 after the next one begins.
    // Computing the wait anew each time keeps delays from adding up, and starting a running timer
    // replaces its wait, so extra calls do not add ticks.
    m_previewClock->start(1000 - QTime::currentTime().msec() + 5);
}

void SettingsView::renderNamePreview()
{
    if (!captureNameExample) {
        return;
    }
    // These values are used only when no screen is connected, so the example still has a plausible
    // size.
    qreal scale = 2;
    QSizeF size(1440, 900);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        scale = screen->devicePixelRatio();
        size = screen->geometry().size();
    }
    const QSize pixels = previewPixelSize(scale, size, Preferences::captureScale());
    KestruneKit::CaptureName::Values values;
    values.date = QDateTime::currentDateTime();
    values.app = m_previewApp;
    values.width = pixels.width();
    values.height = pixels.height();
    const QString name = KestruneKit::CaptureName::render(Preferences::captureNameTemplate(), values);
    const QString text = QStringLiteral("Next capture: ") + name + QLatin1Char('.') + containerExtension(Preferences::captureContainer());
    // Cut in the middle, so that the beginning and the file extension stay readable; the
    // description holds the whole name.
    captureNameExample->setText(captureNameExample->fontMetrics().elidedText(text, Qt::ElideMiddle, captureNameExample->width()));
    captureNameExample->setAccessibleDescription(text);
}

void SettingsView::delayedCaptureSecondsChanged()
{
    const int tag = selectedTag(delayedCapturePopup);
    if (tag < 0) {
        return;
    }
    Preferences::setDelayedCaptureSeconds(tag);
    log(QStringLiteral("delayed capture waits %1 seconds").arg(tag));
    if (delayedCaptureShortcutTitle) {
        // Reads the preference back instead of using the tag, so the title names the wait that was
        // actually kept.
        delayedCaptureShortcutTitle->setText(QStringLiteral("Capture area in %1 seconds").arg(Preferences::delayedCaptureSeconds()));
    }
}

void SettingsView::fillMicrophonePopup(const ModeBarAudioControls& controls)
{
    if (!microphonePopup) {
        return;
    }
    using Microphone = ModeBarAudioControls::Microphone;
    std::vector<std::pair<Microphone, QString>> entries{{Microphone::noMicrophone(), QStringLiteral("None")}};
    // Without a default input the list holds None alone, and the popup is disabled further down.
    if (controls.systemDefaultName) {
        entries.emplace_back(Microphone::systemDefault(), QStringLiteral("Default (") + *controls.systemDefaultName + QLatin1Char(')'));
        for (const auto& device : controls.devices) {
            entries.emplace_back(Microphone::device(device.id), device.name);
        }
    }
    // Choices and popup rows are filled side by side, so a row's tag is its index here. Clearing
    // and adding items does not send activated, so a refill is not taken for a pick.
    microphoneChoices.clear();
    microphonePopup->clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        microphoneChoices.push_back(entries[i].first);
        microphonePopup->addItem(entries[i].second, static_cast<int>(i));
    }
    const auto found = std::find(microphoneChoices.begin(), microphoneChoices.end(), controls.microphone);
    int selected = 0;
    if (found != microphoneChoices.end()) {
        selected = static_cast<int>(found - microphoneChoices.begin());
    } else if (controls.microphone.kind == Microphone::Kind::device && controls.systemDefaultName) {
        selected = 1;
    }
    microphonePopup->setCurrentIndex(selected);
    microphonePopup->setEnabled(controls.systemDefaultName.has_value());
    microphonePopup->adjustSize();
    // The popup stands (28 - height) / 2 below the top of its row; taking that off gives the row's
    // y back, which placeRight expects. With a height of 24 that is 2 points. Placing it again
    // keeps the right edge at 400 when the names change the width.
    placeRight(microphonePopup, microphonePopup->y() - (rowHeight - microphonePopup->height()) / 2);
}

void SettingsView::microphoneChanged()
{
    const int tag = selectedTag(microphonePopup);
    if (tag < 0 || tag >= static_cast<int>(microphoneChoices.size())) {
        return;
    }
    // The last pick made anywhere wins; the overlay and this pane follow through the notifier.
    RecordingAudioControls::pickMicrophone(microphoneChoices[static_cast<size_t>(tag)]);
}

void SettingsView::recordingAudioChanged()
{
    const ModeBarAudioControls controls = RecordingAudioControls::current();
    fillMicrophonePopup(controls);
    if (recordsComputerAudioSwitch) {
        // setChecked does not send clicked, so following a change made elsewhere does not store it
        // a second time.
        recordsComputerAudioSwitch->setChecked(controls.computerAudio);
    }
}

void SettingsView::gifFrameRateChanged()
{
    const int tag = selectedTag(gifFrameRatePopup);
    if (tag < 0) {
        return;
    }
    Preferences::setGifFramesPerSecond(tag);
    log(QStringLiteral("GIF frame rate %1 per second").arg(tag));
}

void SettingsView::redrawRecorders()
{
    for (HotkeyRecorderView* recorder : recorders) {
        // A recorder that is showing a notice is passed over, so its message is not disturbed by
        // changes to other chords.
        if (recorder->state().kind != HotkeyRecorderView::DisplayState::Kind::notice) {
            recorder->update();
        }
    }
}

std::map<HotkeyAction, Preferences::StoredChord> SettingsView::shippedHotkeys()
{
    std::map<HotkeyAction, Preferences::StoredChord> table;
    for (const HotkeyAction& action : HotkeyAction::allActions()) {
        // An action without a shipped chord is stored empty, so a reset takes away a chord the
        // user gave it.
        table[action] = action.shippedChord().value_or(Preferences::StoredChord::none());
    }
    return table;
}

void SettingsView::resetHotkeys()
{
    // Waiting changes are dropped first. Otherwise one whose chord equals the shipped chord would
    // still look current to the next settlement, which could then undo part of the reset.
    PendingRebind::resetForTesting();
    Preferences::setHotkeys(shippedHotkeys());
    // The old chords are released before the new table is registered, since one action's shipped
    // chord may be held by another until then.
    HotkeyRegistrations::shared().unregisterAll();
    HotkeyRegistrations::shared().registerAll();
    log(QStringLiteral("hotkeys reset to defaults"));
    redrawRecorders();
}

void SettingsView::showWelcomeGuide()
{
    log(QStringLiteral("welcome guide requested"));
    // An open guide is only brought forward and stays at its own step; during a capture the
    // request is dropped.
    OnboardingWindowController::open(OnboardingStep::welcome);
}

void SettingsView::checkForUpdatesNow()
{
    log(QStringLiteral("manual update check requested"));
    SettingsHooks::shared().checkForUpdatesNow();
}

void SettingsView::refreshCheckNowButton(bool canCheck)
{
    if (!checkNowButton) {
        return;
    }
    // A known update keeps the button usable even when the updater says it cannot check at the
    // moment.
    checkNowButton->setButtonEnabled(canCheck || SettingsHooks::shared().updateAvailable());
}

} // namespace Kestrune

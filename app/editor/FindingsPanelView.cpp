/*
 * Lays out the findings column and turns clicks on its rows into callbacks that carry a row index
 * or payload. update() drives it: it sets the header, message, buttons and plate for the scan's
 * phase, hands the rows to setRows() and finishes with layoutContents(). m_rowViews and
 * m_currentRows run in parallel, so a view's position in the first is its row's index in the
 * second. The row handlers look that index up when clicked, and rowRedact() also drops quick
 * repeat clicks.
 */
#include "app/editor/FindingsPanelView.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/common/KeyboardFocusFrame.h"
#include "app/editor/FindingRowView.h"
#include "app/editor/RedactAllControl.h"
#include "app/editor/RowGlyphButton.h"
#include "platform/log/SystemLog.h"

#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

double uptimeSeconds()
{
    // steady_clock never goes back, so a change of the system time can't upset the repeat-click
    // interval in rowRedact().
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class CheckedPlateAccessible final : public QAccessibleWidget {
public:
    explicit CheckedPlateAccessible(CheckedPlateView* plate)
        : QAccessibleWidget(plate, QAccessible::StaticText)
    {
    }
    QString text(QAccessible::Text kind) const override
    {
        // Both texts are produced when asked for, so the value follows the plate's current counts
        // without being stored here.
        if (kind == QAccessible::Name) {
            return QStringLiteral("Checked");
        }
        if (kind == QAccessible::Value) {
            return static_cast<const CheckedPlateView*>(widget())->accessibleValue();
        }
        return QAccessibleWidget::text(kind);
    }
};

QFont headerFont()
{
    return InstrumentTheme::monoCaption(QString(), Qt::black).font;
}

} // namespace

// Checked plate ----------------------------------------------------------------------------------

const std::vector<QString>& CheckedPlateView::kinds()
{
    // This is the order in which the kinds are drawn and read out. The strings are also the keys
    // looked up in the counts, so a count under another spelling isn't shown and its kind reads 0.
    static const std::vector<QString> order = {QStringLiteral("FACE"), QStringLiteral("EMAIL"), QStringLiteral("PHONE"),
                                               QStringLiteral("CARD"), QStringLiteral("KEY"),   QStringLiteral("CODE")};
    return order;
}

CheckedPlateView::CheckedPlateView(QWidget* parent)
    : QWidget(parent)
{
    installAccessibleInterface<CheckedPlateView, CheckedPlateAccessible>();
    setCounts(std::nullopt);
}

void CheckedPlateView::setCounts(std::optional<std::map<QString, int>> counts)
{
    // No map means the check is still running and shows no numbers; an empty map means it is done
    // and shows a 0 for each kind.
    m_counts = std::move(counts);
    update();
}

QString CheckedPlateView::valueText(std::size_t kind) const
{
    if (!m_counts) {
        return {};
    }
    // The kind must be an index into kinds(), or at() throws. One missing from the map counts as
    // 0.
    const auto found = m_counts->find(kinds().at(kind));
    return QString::number(found != m_counts->end() ? found->second : 0);
}

QString CheckedPlateView::accessibleValue() const
{
    QStringList parts;
    for (std::size_t i = 0; i < kinds().size(); ++i) {
        // Counts of {EMAIL: 2} read "face 0, email 2, phone 0, card 0, key 0, code 0"; with no
        // counts the text is "Checking face, email, phone, card, key, code".
        parts.append(m_counts ? kinds()[i].toLower() + QLatin1Char(' ') + valueText(i) : kinds()[i].toLower());
    }
    const QString joined = parts.join(QStringLiteral(", "));
    return m_counts ? joined : QStringLiteral("Checking ") + joined;
}

void CheckedPlateView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    painter.setBrush(InstrumentTheme::plate);
    // Half a pixel inward, so the whole width of the 1-point outline falls inside the widget; the
    // radius of 7.5 then gives an outer corner of 8.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
    InstrumentTheme::monoCaption(QStringLiteral("CHECKED"), InstrumentTheme::plateTextMuted).draw(painter, {8, 8});
    for (std::size_t i = 0; i < kinds().size(); ++i) {
        // The six lines start at 24, 38 and so on to 94, below the title at 8.
        const qreal y = 24 + 14 * qreal(i);
        InstrumentTheme::monoCaption(kinds()[i], InstrumentTheme::plateTextMuted).draw(painter, {8, y});
        InstrumentTheme::MonoText value = InstrumentTheme::monoCaption(valueText(i), InstrumentTheme::plateText);
        painter.setFont(value.font);
        painter.setPen(value.color);
        // The number's column is 40 wide and ends 8 from the right edge, the same margin the
        // labels have on the left.
        painter.drawText(QRectF(width() - 48, y, 40, 14), Qt::AlignRight | Qt::AlignTop, value.text);
    }
}

// Panel ------------------------------------------------------------------------------------------

FindingsPanelView::FindingsPanelView(QWidget* parent)
    : QWidget(parent)
    , m_clock(uptimeSeconds)
{
    // The buttons' closures hold the panel weakly and read its callbacks when clicked, so a
    // callback may be set or replaced after construction.
    QPointer<FindingsPanelView> weak(this);
    m_headerLabel = new QLabel(this);
    m_headerLabel->setTextFormat(Qt::PlainText);
    m_headerLabel->setFont(headerFont());
    m_messageLabel = new QLabel(this);
    // The message takes in subjectNoun, and QLabel's automatic format could read markup in it as
    // rich text.
    m_messageLabel->setTextFormat(Qt::PlainText);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setFont(InstrumentTheme::systemFont(11.5));
    m_messageLabel->hide();

    m_scanNowButton = new InstrumentButton(QStringLiteral("Scan now"), InstrumentButton::Style::secondary, [weak] {
        if (weak && weak->onScanNow) {
            weak->onScanNow();
        }
    }, this);
    // layoutContents() only moves this button, so its size has to be set here; the same goes for
    // the one to redact by hand.
    m_scanNowButton->resize(m_scanNowButton->sizeHint());
    m_scanNowButton->hide();
    m_checkedPlate = new CheckedPlateView(this);
    m_checkedPlate->hide();
    m_redactByHandButton =
        new InstrumentButton(QStringLiteral("Redact by hand"), InstrumentButton::Style::secondary, [weak] {
            if (!weak) {
                return;
            }
            log(QStringLiteral("redact by hand clicked from the clean scan"));
            if (weak->onRedactByHand) {
                weak->onRedactByHand();
            }
        }, this);
    m_redactByHandButton->resize(m_redactByHandButton->sizeHint());
    m_redactByHandButton->hide();
    m_redactAllControl = new RedactAllControl([weak] {
        if (!weak) {
            return;
        }
        log(QStringLiteral("redact all clicked (%1 pending)").arg(weak->m_redactAllControl->count()));
        if (weak->onRedactAll) {
            weak->onRedactAll();
        }
    }, this);

    m_scrollView = new QScrollArea(this);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // layoutContents() sizes the rows' container itself; a resizable one would be fitted to the
    // viewport by the scroll area.
    m_scrollView->setWidgetResizable(false);
    // Transparent without a style sheet: a style sheet would fix the palette of every row under
    // it, and the rows would keep their colours when the appearance changes.
    m_scrollView->setAutoFillBackground(false);
    m_scrollView->viewport()->setAutoFillBackground(false);
    m_rowsContainer = new QWidget;
    m_rowsContainer->setAutoFillBackground(false);
    m_rowsContainer->resize(panelWidth - 24, 0);
    m_scrollView->setWidget(m_rowsContainer);
    // The list is a Tab stop of its own (its arrow keys scroll it).
    new KeyboardFocusFrame(m_scrollView);
    applyColors();
    // This shows, hides and places the children made above, so it has to come after all of them.
    update({}, Phase::pending);
}

FindingsPanelView::~FindingsPanelView() = default;

void FindingsPanelView::applyColors()
{
    QPalette palette = m_headerLabel->palette();
    palette.setColor(QPalette::WindowText, InstrumentTheme::textMuted.resolve(*this));
    m_headerLabel->setPalette(palette);
    m_messageLabel->setPalette(palette);
}

void FindingsPanelView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // The labels' palettes hold colours already resolved, which don't follow a change of
        // appearance by themselves. Only the children's palettes are set, so this doesn't lead
        // back into this handler.
        applyColors();
        QWidget::update();
    }
}

void FindingsPanelView::update(const std::vector<Row>& rows, Phase phase)
{
    // With three findings, one of them redacted, and two redactions drawn by hand, a completed
    // scan shows 3 in the header and passes 2 to the redact-all control.
    const auto findingCount = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return !row.kind.isManual(); });
    const auto openCount = std::count_if(rows.begin(), rows.end(), [](const Row& row) {
        return !row.kind.isManual() && !row.kind.accepted;
    });
    QString header = QStringLiteral("FINDINGS");
    if (phase == Phase::completed) {
        header += QStringLiteral(" \u00B7 %1").arg(findingCount);
    }
    m_headerLabel->setText(header);

    switch (phase) {
    case Phase::pending:
        setMessage({});
        m_scanNowButton->hide();
        m_checkedPlate->setCounts(std::nullopt);
        m_checkedPlate->show();
        m_redactByHandButton->hide();
        updateRedactAll(0);
        break;
    case Phase::skipped:
        setMessage(QStringLiteral("This ") + subjectNoun + QStringLiteral(" was not scanned."));
        m_scanNowButton->show();
        m_checkedPlate->hide();
        m_redactByHandButton->hide();
        updateRedactAll(0);
        break;
    case Phase::completed:
        m_scanNowButton->hide();
        // Rows drawn by hand don't count as findings, so this message can stand above a list that
        // isn't empty.
        if (findingCount == 0) {
            setMessage(QStringLiteral("Nothing this scan looks for was found. To cover something by hand, press R and "
                                      "drag over it."));
            m_checkedPlate->setCounts(std::map<QString, int>{});
            m_checkedPlate->show();
            m_redactByHandButton->show();
        } else {
            setMessage({});
            m_checkedPlate->hide();
            m_redactByHandButton->hide();
        }
        updateRedactAll(static_cast<int>(openCount));
        break;
    }
    setRows(rows);
    // updateRedactAll() may have laid the panel out already, but that was before setRows() changed
    // the row views and the list's visibility.
    layoutContents();
}

void FindingsPanelView::setMessage(const QString& message)
{
    m_messageLabel->setText(message);
    m_messageLabel->setVisible(!message.isEmpty());
}

void FindingsPanelView::updateRedactAll(int count)
{
    // isHidden() reads the control's own flag, which is right even while the panel isn't on
    // screen; isVisible() would be false then whatever the count.
    const bool wasHidden = m_redactAllControl->isHidden();
    // Hiding a focused widget would hand focus to the next one; the window keeps it instead.
    if (count == 0 && m_redactAllControl->hasFocus()) {
        if (QWidget* top = window(); top != nullptr && top != m_redactAllControl) {
            top->setFocus(Qt::OtherFocusReason);
        }
        m_redactAllControl->clearFocus();
    }
    m_redactAllControl->setCount(count);
    // The control takes its room from the list, so the layout changes only when it appears or goes
    // away.
    if (wasHidden != m_redactAllControl->isHidden()) {
        layoutContents();
    }
}

void FindingsPanelView::setRows(const std::vector<Row>& rows)
{
    // accepted is left out of the comparison, so redacting or restoring a finding keeps its view,
    // along with its hover state and focus. The sizes must be compared first, because this form of
    // std::equal would read past the end of a shorter m_currentRows.
    const bool sameShape = rows.size() == m_currentRows.size()
                           && std::equal(rows.begin(), rows.end(), m_currentRows.begin(), [](const Row& a, const Row& b) {
                                  return a.model == b.model && a.kind.isManual() == b.kind.isManual();
                              });
    if (sameShape) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            m_rowViews[i]->update(rows[i]);
        }
    } else {
        // Tells rowRedact() that another row may now lie under the pointer, where the second half
        // of a double click would land.
        m_rowsMovedSinceRedact = true;
        for (FindingRowView* view : m_rowViews) {
            // The rebuild may be running inside a click handler of one of these rows, so deletion
            // waits for the event loop. Hiding and unparenting take the old row out of the list at
            // once.
            view->hide();
            view->setParent(nullptr);
            view->deleteLater();
        }
        m_rowViews.clear();
        QPointer<FindingsPanelView> weak(this);
        const auto reach = [weak](void (FindingsPanelView::*handler)(FindingRowView*)) {
            return [weak, handler](FindingRowView* view) {
                if (weak) {
                    (weak.data()->*handler)(view);
                }
            };
        };
        for (const Row& row : rows) {
            auto* view = new FindingRowView(row, reach(&FindingsPanelView::rowLocate),
                                            reach(&FindingsPanelView::rowRedact), reach(&FindingsPanelView::rowCopy),
                                            m_rowsContainer);
            // A child made after its parent was shown stays hidden until it is shown itself.
            view->show();
            m_rowViews.push_back(view);
        }
        // Tab reaches the rows' glyphs in row order, each row left to right.
        QWidget* previous = nullptr;
        for (FindingRowView* view : m_rowViews) {
            for (QWidget* button : {static_cast<QWidget*>(view->copyButton()), static_cast<QWidget*>(view->redactButton()),
                                    static_cast<QWidget*>(view->locateButton())}) {
                if (button == nullptr) {
                    continue;
                }
                if (previous != nullptr) {
                    setTabOrder(previous, button);
                }
                // Kept from one row to the next, so the last glyph of a row is linked to the first
                // glyph of the following one.
                previous = button;
            }
        }
    }
    m_currentRows = rows;
    m_scrollView->setVisible(!rows.empty());
}

void FindingsPanelView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutContents();
}

void FindingsPanelView::layoutContents()
{
    // The content has a margin of 12 on both sides. Below, y is the top of the next item; a hidden
    // item doesn't advance it, so what follows moves up.
    const int w = width() - 24;
    int y = 14;
    const int headerHeight = static_cast<int>(std::ceil(QFontMetricsF(m_headerLabel->font()).height()));
    m_headerLabel->setGeometry(14, y, w - 2, headerHeight);
    y += headerHeight + 10;
    // isVisibleTo() tells whether the child would show if the panel did, so the layout also comes
    // out right before the panel is first shown.
    if (m_checkedPlate->isVisibleTo(this)) {
        m_checkedPlate->setGeometry(12, y, w, CheckedPlateView::plateHeight);
        y += CheckedPlateView::plateHeight + 12;
    }
    if (m_messageLabel->isVisibleTo(this)) {
        // The message wraps, so its height depends on the width it is given.
        const int h = m_messageLabel->heightForWidth(w - 2);
        m_messageLabel->setGeometry(14, y, w - 2, h);
        y += h + 12;
    }
    for (InstrumentButton* button : {m_scanNowButton, m_redactByHandButton}) {
        if (button->isVisibleTo(this)) {
            button->move(14, y);
            y += button->height() + 12;
        }
    }
    // The limit is the lowest point the list may reach. In a panel 600 high that is 588, or 548
    // when the redact-all control takes 558 to 588 and a gap of 10 above it.
    int limit = height() - 12;
    if (m_redactAllControl->isVisibleTo(this)) {
        m_redactAllControl->setGeometry(12, height() - 42, w, 30);
        limit = m_redactAllControl->y() - 10;
    }
    if (m_scrollView->isVisibleTo(this)) {
        // The list is 12 wider than its rows, which leaves a strip at their right. In a panel too
        // short for it, the height stops at 0.
        m_scrollView->setGeometry(12, y, width() - 12, std::max(limit - y, 0));
    }
    for (std::size_t i = 0; i < m_rowViews.size(); ++i) {
        m_rowViews[i]->setGeometry(0, rowPitch * static_cast<int>(i), w, FindingRowView::rowHeight);
    }
    // The last row's pitch is cut by 8. Without the case for an empty list, the same sum would
    // give a height of -8.
    m_rowsContainer->resize(w, m_rowViews.empty() ? 0 : rowPitch * static_cast<int>(m_rowViews.size()) - 8);
}

void FindingsPanelView::paintEvent(QPaintEvent*)
{
    // The column draws no ground of its own: only the divider at its left edge.
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, 1, height()), InstrumentTheme::well.resolve(*this));
}

// Row actions ------------------------------------------------------------------------------------

std::optional<int> FindingsPanelView::indexOf(FindingRowView* view) const
{
    // Only the pointer is compared. A view that a rebuild has dropped but not yet deleted isn't
    // found, and the handlers then do nothing.
    const auto found = std::find(m_rowViews.begin(), m_rowViews.end(), view);
    if (found == m_rowViews.end()) {
        return std::nullopt;
    }
    return static_cast<int>(found - m_rowViews.begin());
}

void FindingsPanelView::rowLocate(FindingRowView* view)
{
    const std::optional<int> index = indexOf(view);
    if (!index) {
        return;
    }
    log(QStringLiteral("finding row %1 locate").arg(*index));
    if (onRowClick) {
        onRowClick(*index);
    }
}

void FindingsPanelView::rowCopy(FindingRowView* view)
{
    const std::optional<int> index = indexOf(view);
    if (!index || std::size_t(*index) >= m_currentRows.size()) {
        return;
    }
    const std::optional<QString>& payload = m_currentRows[std::size_t(*index)].model.copyPayload;
    if (!payload) {
        return;
    }
    // The length only: a payload may be a secret.
    log(QStringLiteral("finding row %1 payload copied (%2 chars)").arg(*index).arg(payload->size()));
    if (onCopyPayload) {
        onCopyPayload(*payload);
    }
}

void FindingsPanelView::rowRedact(FindingRowView* view)
{
    const std::optional<int> index = indexOf(view);
    if (!index || std::size_t(*index) >= m_currentRows.size()) {
        return;
    }
    const Row& row = m_currentRows[std::size_t(*index)];
    // The target is known by its content, not its index, since the same index may name another row
    // after the list changes.
    const RedactTarget target{row.model, row.kind.isManual()};
    const double now = m_clock();
    // Qt gives the interval in milliseconds and m_clock counts seconds: 500 becomes 0.5.
    const double interval = QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0;
    // With an interval of 0.5 s, a click 0.2 s after the last accepted one is dropped if it hits
    // the same target, or if the rows were rebuilt in between and may have slid another one under
    // the pointer. A quick click on a different row of an unmoved list goes through.
    if (now - m_lastRedactTime < interval && (m_lastRedactTarget == target || m_rowsMovedSinceRedact)) {
        log(QStringLiteral("swallowed a repeat redaction click on row %1").arg(*index));
        // A dropped click leaves the stored time alone, so the interval runs from the last
        // accepted one: of clicks on one row at 0, 0.3 and 0.6 s, the third gets through.
        return;
    }
    m_lastRedactTime = now;
    m_lastRedactTarget = target;
    // Cleared before the callback, which may call update() and rebuild the rows; clearing it
    // afterwards would lose the mark setRows() made.
    m_rowsMovedSinceRedact = false;
    log(QStringLiteral("finding row %1 redaction action").arg(*index));
    if (onActionClick) {
        onActionClick(*index);
    }
}

} // namespace Kestrune

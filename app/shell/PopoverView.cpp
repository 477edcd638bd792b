/*
 * Builds the tray card from a list of rows, paints it and handles its mouse, keyboard and
 * accessibility input. PopoverView measures the list, fixes its own size and stacks one child
 * widget per entry, with the footer last. Item rows paint from their PopoverItem, but a newer
 * title, state or thumbnail can arrive later through relabel and setLateThumbnail. A row runs its
 * own action on a click, Return, Enter or Space; it ignores other keys so that they reach the
 * card, which handles Escape and the arrows. Measuring and painting rely on the same fonts and
 * insets, so a change to one has to be matched in the other.
 */
#include "app/shell/PopoverView.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace Kestrune {

// Resolves the themed colours once, so the widgets can paint from the style they hold. The two
// plate colours are taken as they are, without a light or dark choice. The focus ring is not part
// of the style: rows resolve it while painting, from the light flag stored here.
PopoverStyle PopoverStyle::forAppearance(bool light)
{
    namespace Theme = InstrumentTheme;
    PopoverStyle s;
    s.light = light;
    s.ground = Theme::ground.resolve(light);
    s.groundRaised = Theme::groundRaised.resolve(light);
    s.groundPressed = Theme::groundPressed.resolve(light);
    s.well = Theme::well.resolve(light);
    s.hairline = Theme::hairline.resolve(light);
    s.hairlineActive = Theme::hairlineActive.resolve(light);
    s.textPrimary = Theme::textPrimary.resolve(light);
    s.textMuted = Theme::textMuted.resolve(light);
    s.textFaint = Theme::textFaint.resolve(light);
    s.accent = Theme::accent.resolve(light);
    s.plate = Theme::plate;
    s.plateTextFaint = Theme::plateTextFaint;
    return s;
}

// Reads the application palette at the moment of the call; a style handed out earlier does not
// follow a later palette change.
PopoverStyle PopoverStyle::current()
{
    return forAppearance(InstrumentTheme::isLight(QApplication::palette()));
}

// The kern is an absolute distance added after each character, the last one included, so code that
// centres or measures such text has to allow for the trailing gap.
QFont PopoverStyle::monoFont(double size, double kern)
{
    QFont font = InstrumentTheme::monoFont(size);
    font.setLetterSpacing(QFont::AbsoluteSpacing, kern);
    return font;
}

QFont PopoverStyle::titleFont()
{
    return InstrumentTheme::systemFont(13);
}

namespace {

// Shared by the chip's font, its measured width and its placement in paintEvent; these have to use
// one value or the text drifts off centre.
constexpr double chipKern = 1.26;

QFont chipFont()
{
    return PopoverStyle::monoFont(9, chipKern);
}

} // namespace

namespace {
// Declared ahead because the header and footer constructors call it, while its definition needs
// the accessible classes, which in turn need those widgets.
void installAccessibility();
} // namespace

// A section title in small capitals of the monospaced face.
class PopoverHeaderView final : public QWidget {
    Q_OBJECT

public:
    PopoverHeaderView(QString text, PopoverStyle style, QWidget* parent)
        : QWidget(parent)
        , m_text(std::move(text))
        , m_style(std::move(style))
    {
        installAccessibility();
        setAccessibleName(m_text);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setFont(PopoverStyle::monoFont(9, 1.26));
        painter.setPen(m_style.textMuted);
        // The caption's 12-point line box ends 4 points above the header's bottom edge.
        painter.drawText(QRectF(8, height() - 4 - 12, width() - 8, 12), Qt::AlignLeft | Qt::AlignVCenter, m_text);
    }

private:
    QString m_text;
    PopoverStyle m_style;
};

class PopoverSeparatorView final : public QWidget {
public:
    PopoverSeparatorView(PopoverStyle style, QWidget* parent)
        : QWidget(parent)
        , m_style(std::move(style))
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRectF(8, (height() - 1) / 2.0, width() - 16, 1), m_style.well);
    }

private:
    PopoverStyle m_style;
};

// The fixed footer: a rule, a tick and the promise that captures stay on this computer.
class PopoverFooterView final : public QWidget {
    Q_OBJECT

public:
    // The painted wording only; the accessible name is written separately in the constructor, so a
    // change of wording has to be made in both.
    static inline const QString text = QStringLiteral("CAPTURES NEVER LEAVE THIS COMPUTER");

    PopoverFooterView(PopoverStyle style, QWidget* parent)
        : QWidget(parent)
        , m_style(std::move(style))
    {
        installAccessibility();
        // Read as the sentence it is, both as its name and as its value.
        setAccessibleName(QStringLiteral("Captures never leave this computer"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const double h = height();
        painter.fillRect(QRectF(8, 0, width() - 16, 1), m_style.well);
        // The tick and the caption are centred in the footer below its rule.
        drawPopoverGlyph(painter, PopoverGlyph::tick, QRectF(8, 1 + (h - 1 - 18) / 2, 18, 18), m_style.accent, false,
                         m_style.accent);
        const QFont font = PopoverStyle::monoFont(9, 1.26);
        painter.setFont(font);
        painter.setPen(m_style.textMuted);
        const double textHeight = QFontMetricsF(font).height();
        // Text starts at 34, which is the 8 inset, the 18 wide tick and a gap of 8; row titles
        // start at the same x.
        painter.drawText(QRectF(34, 1 + (h - 1 - textHeight) / 2, width() - 34, textHeight),
                         Qt::AlignLeft | Qt::AlignVCenter, text);
    }

private:
    PopoverStyle m_style;
};

namespace {

// The width every chip of the card shares: the widest chip's text and its padding.
std::optional<double> chipColumn(const std::vector<PopoverRowKind>& rows)
{
    // Stays empty when no item has a hint, so callers can tell "no chips" from a width.
    std::optional<double> column;
    for (const PopoverRowKind& row : rows) {
        if (const auto* item = std::get_if<PopoverItem>(&row.row); item && item->hint) {
            // Rounded up, then 4 of padding on either side: a text 20.3 wide gives 21 + 8 = 29.
            column = std::max(column.value_or(0), std::ceil(PopoverRowView::hintTextWidth(*item->hint)) + 8);
        }
    }
    return column;
}

} // namespace

PopoverView::PopoverView(const std::vector<PopoverRowKind>& rows, PopoverStyle style, QWidget* parent)
    : QWidget(parent)
    , m_style(std::move(style))
{
    // cardWidth and height go through the same list as the loop below. A new kind of row has to be
    // added to the height sum as well as to the loop, or the footer no longer ends at the card's
    // edge.
    const int cardWide = cardWidth(rows);
    setFixedSize(cardWide, height(rows));
    // The card holds the keyboard while no row has it (so Escape reaches it), but is no Tab stop.
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_TranslucentBackground);

    // One width for the whole card, so that the chips line up in a column.
    const std::optional<double> hintColumn = chipColumn(rows);

    int y = topPadding;
    for (const PopoverRowKind& row : rows) {
        QWidget* view = nullptr;
        int rowHeight = 0;
        if (const auto* item = std::get_if<PopoverItem>(&row.row)) {
            auto* rowView = new PopoverRowView(*item, hintColumn, m_style, this);
            if (item->thumbnailKey) {
                m_keyedRows.insert(*item->thumbnailKey, rowView);
            }
            if (item->relabelKey) {
                // If two items carry the same key, the later row takes the place of the earlier
                // one and alone receives relabels found through it.
                m_relabelRows.insert_or_assign(*item->relabelKey, rowView);
            }
            // Holds item rows in display order, without headers and separators, so the arrow keys
            // step over those.
            m_itemRows.push_back(rowView);
            view = rowView;
            rowHeight = itemHeight;
        } else if (const auto* header = std::get_if<PopoverRowKind::Header>(&row.row)) {
            view = new PopoverHeaderView(header->text, m_style, this);
            rowHeight = headerHeight;
        } else {
            view = new PopoverSeparatorView(m_style, this);
            rowHeight = separatorHeight;
        }
        // Children are inset by 4 on the left and right, which is why cardWidth adds 4 at both
        // ends of its sum.
        view->setGeometry(4, y, cardWide - 8, rowHeight);
        y += rowHeight;
    }
    (new PopoverFooterView(m_style, this))->setGeometry(4, y, cardWide - 8, footerHeight);
}

// Starts from the standard width, grows to fit titles that share their row with a chip, and stops
// at maximumWidth. Items without a hint do not widen the card; their titles are elided if too
// long. A title 150.2 wide beside a chip column of 40 asks for 4 + 34 + 151 + 8 + 40 + 8 + 4 =
// 249.
int PopoverView::cardWidth(const std::vector<PopoverRowKind>& rows)
{
    const std::optional<double> column = chipColumn(rows);
    // The same font the rows paint their titles with; measuring with another would cut titles
    // short or waste space.
    const QFontMetricsF metrics(PopoverStyle::titleFont());
    double needed = width;
    for (const PopoverRowKind& row : rows) {
        if (const auto* item = std::get_if<PopoverItem>(&row.row); item && item->hint && column) {
            // Row inset, glyph column, title, gap, chip and its margin, row inset.
            needed = std::max(needed, 4 + 34 + std::ceil(metrics.horizontalAdvance(item->title)) + 8 + *column + 8 + 4);
        }
    }
    return std::min(int(std::ceil(needed)), maximumWidth);
}

// Adds up the fixed heights the constructor gives its rows, so the result depends on the kinds of
// rows and not on their text. An empty list leaves just the top padding and the footer.
int PopoverView::height(const std::vector<PopoverRowKind>& rows)
{
    int total = topPadding + footerHeight;
    for (const PopoverRowKind& row : rows) {
        if (std::holds_alternative<PopoverItem>(row.row)) {
            total += itemHeight;
        } else if (std::holds_alternative<PopoverRowKind::Header>(row.row)) {
            total += headerHeight;
        } else {
            total += separatorHeight;
        }
    }
    return total;
}

// Does nothing when no row was registered under the URL, so a picture that arrives for a row this
// card does not show is dropped.
void PopoverView::setLateThumbnail(const QImage& image, const QUrl& url)
{
    if (PopoverRowView* row = m_keyedRows.value(url)) {
        row->setLateThumbnail(image);
    }
}

// Returns null when no row has the key; the row itself is a child of the card and is deleted with
// it.
PopoverRowView* PopoverView::relabelRow(const PopoverRelabelKey& key) const
{
    const auto found = m_relabelRows.find(key);
    return found == m_relabelRows.end() ? nullptr : found->second;
}

void PopoverView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(card, m_style.ground);
    painter.setPen(QPen(m_style.hairline, 1));
    // Pulled in by half the pen width, so the 1 wide line falls wholly inside the widget instead
    // of being half clipped at its edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

void PopoverView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Swallowed even when nobody listens.
        if (onEscape) {
            onEscape();
        }
        return;
    }
    // With no item rows the arrows fall through to the base class, which also keeps the modulo
    // below from dividing by zero.
    if ((event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) && !m_itemRows.empty()) {
        const bool down = event->key() == Qt::Key_Down;
        const auto count = static_cast<std::ptrdiff_t>(m_itemRows.size());
        const auto focused = std::find(m_itemRows.begin(), m_itemRows.end(), focusWidget());
        // Used when no row has the focus: Down enters at the first row, Up at the last.
        std::ptrdiff_t next = down ? 0 : count - 1;
        if (focused != m_itemRows.end()) {
            // Adding count before the modulo keeps the value from going negative. With 4 rows, Up
            // from row 0 gives (0 - 1 + 4) % 4 = 3, and Down from row 3 gives (3 + 1 + 4) % 4 = 0.
            next = ((focused - m_itemRows.begin()) + (down ? 1 : -1) + count) % count;
        }
        m_itemRows[static_cast<std::size_t>(next)]->setFocus(down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return;
    }
    QWidget::keyPressEvent(event);
}

PopoverRowView::PopoverRowView(PopoverItem item, std::optional<double> hintColumn, PopoverStyle style, QWidget* parent)
    : QWidget(parent)
    , m_item(std::move(item))
    , m_hintColumn(hintColumn)
    , m_style(std::move(style))
{
    setMouseTracking(true);
    // Reachable by Tab and by the card's setFocus calls, but a mouse click does not move the
    // keyboard focus to the row.
    setFocusPolicy(Qt::TabFocus);
    updateAccessibility();
}

double PopoverRowView::hintTextWidth(const QString& hint)
{
    // The kern after the last character is not part of the chip's text.
    return QFontMetricsF(chipFont()).horizontalAdvance(hint) - chipKern;
}

// Single source of the positions paintEvent uses. For a row 300 by 30 with a chip 40 wide, the
// glyph sits at (8, 6), the chip at (252, 7) and the title runs from 34 for 252 - 8 - 34 = 210.
// Without a chip the title gets 300 - 8 - 34 = 258.
PopoverRowView::Geometry PopoverRowView::rowGeometry(const QSizeF& size) const
{
    const double w = size.width();
    const double h = size.height();
    Geometry g;
    g.glyph = QRectF(8, (h - 18) / 2, 18, 18);
    if (m_item.hint) {
        // The row's own text width is the lower limit, so the hint still fits if no column was
        // given or the column is too narrow.
        const double m = std::max(m_hintColumn.value_or(0), std::ceil(hintTextWidth(*m_item.hint)) + 8);
        g.chip = QRectF(w - 8 - m, (h - 16) / 2, m, 16);
    }
    const double titleRight = g.chip ? g.chip->left() : w;
    // Clamped because a very narrow row would otherwise produce a negative width.
    g.title = QRectF(34, 0, std::max(0.0, titleRight - 8 - 34), h);
    return g;
}

// Compares with what the row shows now, not with the original item, so repeating the same update
// causes no repaint and no change of accessible name.
void PopoverRowView::relabel(const QString& title, bool live, bool pending)
{
    if (title == currentTitle() && live == currentLive() && pending == currentPending()) {
        return;
    }
    // Has to be stored before updateAccessibility, which reads the current title. The item's hint,
    // glyph and action stay as they were.
    m_late = Late{title, live, pending};
    updateAccessibility();
    update();
}

// Takes precedence over the item's own thumbnail; a null image brings that one back, or the glyph
// if there is none.
void PopoverRowView::setLateThumbnail(const QImage& image)
{
    m_lateThumbnail = image;
    update();
}

namespace {

// A row as assistive technology sees it: a button named by its current title, with its shortcut
// as the value, that runs the row's action when pressed.
class PopoverRowAccessible final : public QAccessibleWidget {
public:
    explicit PopoverRowAccessible(PopoverRowView* row)
        : QAccessibleWidget(row, QAccessible::Button)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        // Only the value is answered here; the name comes from the base class, which reads the
        // accessible name that updateAccessibility sets.
        if (kind == QAccessible::Value) {
            return row()->accessibleValue();
        }
        return QAccessibleWidget::text(kind);
    }

    // Replaces the base class's list, so press is the one action offered.
    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override
    {
        // Runs the action directly, without the pressed look; other names and rows without an
        // action are ignored.
        if (name == pressAction() && row()->item().action) {
            row()->item().action();
        }
    }

private:
    // The cast holds because the constructor accepts nothing but a PopoverRowView.
    PopoverRowView* row() const { return static_cast<PopoverRowView*>(widget()); }
};

// A header or the footer: static text, named by its text; the footer's value is its text too.
class PopoverStaticTextAccessible : public QAccessibleWidget {
public:
    PopoverStaticTextAccessible(QWidget* widget, bool nameIsValue)
        : QAccessibleWidget(widget, QAccessible::StaticText)
        , m_nameIsValue(nameIsValue)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value) {
            // Headers report an empty value, so their text is not given a second time.
            return m_nameIsValue ? widget()->accessibleName() : QString();
        }
        return QAccessibleWidget::text(kind);
    }

private:
    bool m_nameIsValue;
};

class PopoverHeaderAccessible final : public PopoverStaticTextAccessible {
public:
    explicit PopoverHeaderAccessible(PopoverHeaderView* header)
        : PopoverStaticTextAccessible(header, false)
    {
    }
};

class PopoverFooterAccessible final : public PopoverStaticTextAccessible {
public:
    explicit PopoverFooterAccessible(PopoverFooterView* footer)
        : PopoverStaticTextAccessible(footer, true)
    {
    }
};

// Runs from the constructors of rows, headers and the footer, and again on each relabel that
// changes something, so it is called many times over.
void installAccessibility()
{
    installAccessibleInterface<PopoverRowView, PopoverRowAccessible>();
    installAccessibleInterface<PopoverHeaderView, PopoverHeaderAccessible>();
    installAccessibleInterface<PopoverFooterView, PopoverFooterAccessible>();
}

} // namespace

// A hint of "Ctrl+1" gives "Shortcut Ctrl+1"; a row without a hint gives an empty string. The text
// serves both as the accessible value and as the description.
QString PopoverRowView::accessibleValue() const
{
    return m_item.hint ? QStringLiteral("Shortcut ") + *m_item.hint : QString();
}

void PopoverRowView::updateAccessibility()
{
    installAccessibility();
    setAccessibleName(currentTitle());
    if (m_item.hint) {
        setAccessibleDescription(accessibleValue());
    }
}

// Paints from back to front: hover fill, thumbnail or glyph, title, chip and last the focus ring,
// so the fill cannot cover the others.
void PopoverRowView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Geometry g = rowGeometry(size());
    if (m_hot) {
        QPainterPath fill;
        fill.addRoundedRect(QRectF(rect()), 8, 8);
        // The pressed colour needs the pointer over the row too: dragging off with the button held
        // removes the fill, and coming back restores it.
        painter.fillPath(fill, m_pressed ? m_style.groundPressed : m_style.groundRaised);
    }

    const QImage& thumbnail = m_lateThumbnail.isNull() ? m_item.thumbnail : m_lateThumbnail;
    if (!thumbnail.isNull()) {
        if (thumbnail.width() >= 1 && thumbnail.height() >= 1) {
            // The smaller ratio fits the whole picture into the 18 by 18 box with its proportions
            // kept. A 160 by 90 image gets min(0.1125, 0.2) = 0.1125 and is drawn 18 by 10.125;
            // images smaller than the box are enlarged.
            const double scale =
                std::min(g.glyph.width() / thumbnail.width(), g.glyph.height() / thumbnail.height());
            QRectF target(0, 0, thumbnail.width() * scale, thumbnail.height() * scale);
            target.moveCenter(g.glyph.center());
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, thumbnail);
            painter.setPen(QPen(m_style.hairlineActive, 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(target.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    } else {
        drawPopoverGlyph(painter, m_item.glyph, g.glyph, m_style.textMuted, currentLive(), m_style.accent);
    }

    const QFont titleFont = PopoverStyle::titleFont();
    painter.setFont(titleFont);
    // Pending dims the title and nothing more; the mouse and key handlers do not consult it.
    painter.setPen(currentPending() ? m_style.textFaint : m_style.textPrimary);
    const QFontMetricsF metrics(titleFont);
    const double textHeight = metrics.height();
    const QRectF titleRect(g.title.x(), (height() - textHeight) / 2, g.title.width(), textHeight);
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(currentTitle(), Qt::ElideRight, g.title.width()));

    if (g.chip) {
        QPainterPath chip;
        chip.addRoundedRect(*g.chip, 4, 4);
        painter.fillPath(chip, m_style.plate);
        painter.setFont(chipFont());
        painter.setPen(m_style.plateTextFaint);
        const double textWidth = hintTextWidth(*m_item.hint);
        // The rectangle includes the trailing kern and is then moved right by half of it, which
        // centres the visible letters. A text 20 wide gets a rectangle of 21.26 whose left edge
        // lies 10 left of the chip's centre.
        QRectF textRect(0, 0, textWidth + chipKern, g.chip->height());
        textRect.moveCenter(g.chip->center() + QPointF(chipKern / 2, 0));
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, *m_item.hint);
    }

    if (hasFocus()) {
        // The 2-point ring lies inside the row's rounded edge, as the other controls' rings do.
        painter.setPen(QPen(InstrumentTheme::focusRing.resolve(m_style.light), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }
}

void PopoverRowView::setHot(bool hot)
{
    // Mouse moves call this constantly, so a repaint is requested only when the state flips.
    if (m_hot != hot) {
        m_hot = hot;
        update();
    }
}

void PopoverRowView::enterEvent(QEnterEvent*)
{
    setHot(true);
}

void PopoverRowView::leaveEvent(QEvent*)
{
    setHot(false);
}

void PopoverRowView::mousePressEvent(QMouseEvent* event)
{
    // Rows are pressed with the primary button only; another button must not run an action.
    if (event->button() != Qt::LeftButton) {
        // Returning without ignore() leaves the event accepted, so it does not travel on to the
        // parent widget.
        return;
    }
    if (!m_pressed) {
        m_pressed = true;
        update();
    }
}

void PopoverRowView::mouseMoveEvent(QMouseEvent* event)
{
    // While the button is held Qt keeps sending moves here: track leaving and re-entering.
    setHot(rect().contains(event->position().toPoint()));
}

void PopoverRowView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    // Cleared wherever the button is let go, so a release outside the row cancels the click
    // without leaving the row looking pressed.
    if (m_pressed) {
        m_pressed = false;
        update();
    }
    // Comes last, after the pressed state is reset; the handler touches nothing of the row once
    // the action returns.
    if (rect().contains(event->position().toPoint()) && m_item.action) {
        m_item.action();
    }
}

void PopoverRowView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        event->accept();
        // Auto-repeats are accepted but dropped, so holding the key down runs the action once.
        if (!event->isAutoRepeat() && m_item.action) {
            m_item.action();
        }
        return;
    default:
        // Arrows and Escape are the card's.
        event->ignore();
        return;
    }
}

void PopoverRowView::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // The focus ring depends on hasFocus(), so gaining the focus needs a repaint, as losing it
    // does below.
    update();
}

void PopoverRowView::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

} // namespace Kestrune

#include "PopoverView.moc"

#pragma once

#include "app/common/HotkeyAction.h"
#include "app/shell/PopoverGlyph.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QMap>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace Kestrune {

class PopoverRowView;

// Names a row whose text may change while the card is shown: the row of an action, or the
// update row.
struct PopoverRelabelKey {
    std::optional<HotkeyAction> action; // none: the update row
    static PopoverRelabelKey checkForUpdates() { return {}; }
    static PopoverRelabelKey forAction(const HotkeyAction& a) { return {a}; }
    friend bool operator==(const PopoverRelabelKey&, const PopoverRelabelKey&) = default;
    friend bool operator<(const PopoverRelabelKey& a, const PopoverRelabelKey& b) { return a.action < b.action; }
};

// One clickable row of the card.
struct PopoverItem {
    PopoverGlyph glyph = PopoverGlyph::area;
    QString title;
    std::optional<QString> hint; // the shortcut chip's text
    std::function<void()> action;
    std::optional<PopoverRelabelKey> relabelKey;
    QImage thumbnail;
    std::optional<QUrl> thumbnailKey;
    bool live = false;
    bool pending = false;
};

struct PopoverRowKind {
    struct Header {
        QString text;
    };
    struct Separator {};
    std::variant<PopoverItem, Header, Separator> row;

    static PopoverRowKind item(PopoverItem item) { return {std::move(item)}; }
    static PopoverRowKind header(QString text) { return {Header{std::move(text)}}; }
    static PopoverRowKind separator() { return {Separator{}}; }
};

// The colours and fonts of the card, for the light or the dark appearance.
struct PopoverStyle {
    bool light = false;
    QColor ground, groundRaised, groundPressed, well, hairline, hairlineActive;
    QColor textPrimary, textMuted, textFaint, accent, plate, plateTextFaint;

    static PopoverStyle forAppearance(bool light);
    // The appearance the application draws in now.
    static PopoverStyle current();
    // The theme's monospaced face at the size, with the kern as letter spacing.
    static QFont monoFont(double size, double kern);
    static QFont titleFont();
};

// The tray item's card: section headers, rows, separators and a fixed footer, 272 points wide, or
// wider where a row's title and its shortcut chip need it. Built anew for every showing. From the
// keyboard, Tab and Shift+Tab go round the rows, the Up and Down arrows go to the row above and
// below (round from the last to the first), and Escape closes the card.
class PopoverView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 272;
    static constexpr int topPadding = 8;
    static constexpr int itemHeight = 28;
    static constexpr int headerHeight = 24;
    static constexpr int separatorHeight = 9;
    static constexpr int footerHeight = 26;
    static constexpr double cornerRadius = 12;

    explicit PopoverView(const std::vector<PopoverRowKind>& rows, PopoverStyle style = PopoverStyle::current(),
                         QWidget* parent = nullptr);

    static int height(const std::vector<PopoverRowKind>& rows);
    // Chords spelled in key names ("Ctrl+Alt+Shift+7") take far more room than modifier symbols:
    // the card widens, up to maximumWidth, until no row with a chip has its title cut.
    static constexpr int maximumWidth = 400;
    static int cardWidth(const std::vector<PopoverRowKind>& rows);

    // Hands a thumbnail that arrived late to the row registered under the URL, if any.
    void setLateThumbnail(const QImage& image, const QUrl& url);
    PopoverRowView* relabelRow(const PopoverRelabelKey& key) const;
    const std::vector<PopoverRowView*>& itemRows() const { return m_itemRows; }

    std::function<void()> onEscape;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    PopoverStyle m_style;
    QMap<QUrl, PopoverRowView*> m_keyedRows;
    std::map<PopoverRelabelKey, PopoverRowView*> m_relabelRows;
    std::vector<PopoverRowView*> m_itemRows;
};

// One clickable row: glyph or thumbnail, title and shortcut chip. It takes the keyboard from Tab
// and the arrows (not from a click, which runs it), shows it with a ring in the focus colour, and
// runs its action on Return, Enter or Space as a click does (never on a key repeat).
class PopoverRowView final : public QWidget {
    Q_OBJECT

public:
    struct Late {
        QString title;
        bool live = false;
        bool pending = false;
    };
    struct Geometry {
        QRectF glyph;
        std::optional<QRectF> chip;
        QRectF title;
    };

    PopoverRowView(PopoverItem item, std::optional<double> hintColumn, PopoverStyle style, QWidget* parent);

    // Width of the chip's text as drawn (without the kern after its last character).
    static double hintTextWidth(const QString& hint);
    Geometry rowGeometry(const QSizeF& size) const;

    void relabel(const QString& title, bool live, bool pending);
    void setLateThumbnail(const QImage& image);

    QString currentTitle() const { return m_late ? m_late->title : m_item.title; }
    bool currentLive() const { return m_late ? m_late->live : m_item.live; }
    bool currentPending() const { return m_late ? m_late->pending : m_item.pending; }
    bool hot() const { return m_hot; }
    bool pressed() const { return m_pressed; }
    const PopoverItem& item() const { return m_item; }
    // What assistive technology reads as the row's value: "Shortcut " and the hint, if any.
    QString accessibleValue() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void setHot(bool hot);
    void updateAccessibility();

    QImage m_lateThumbnail;
    std::optional<Late> m_late;
    PopoverItem m_item;
    std::optional<double> m_hintColumn;
    PopoverStyle m_style;
    bool m_hot = false;
    bool m_pressed = false;
};

} // namespace Kestrune

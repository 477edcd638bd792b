/*
 * Builds popover cards directly from lists of rows and checks their layout, relabelling,
 * accessibility, mouse handling and keyboard focus, with no controller or tray involved. Most
 * cards are never shown: sizes and row geometry can be read straight after construction, and
 * events are sent to the widgets by hand. The keyboard test is the exception, since focus needs an
 * active window, so it puts the card in a real window and sends keys through that window's handle.
 * Row actions are closures that count their runs in locals of the test, which have to outlive the
 * card.
 */
#include "app/common/InstrumentTheme.h"
#include "app/shell/PopoverView.h"

#include <gtest/gtest.h>

#include <QAccessible>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

#include <cmath>

using namespace Kestrune;

namespace {

// Builds a row from a title, with an optional chord hint and action. Without a hint the row gets
// no chip; without an action a press on it has nothing to run. The remaining fields keep their
// defaults, so a test that needs a relabel or thumbnail key sets it on the returned value.
PopoverItem item(QString title, std::optional<QString> hint = std::nullopt, std::function<void()> action = {})
{
    PopoverItem i;
    i.title = std::move(title);
    i.hint = std::move(hint);
    i.action = std::move(action);
    return i;
}

// Sends one mouse event straight to the target, so the position is in the target's own coordinates
// and may lie outside it, as during a drag that left the row. The event follows Qt's convention: a
// move names no button as its cause but still reports the held one, and a release names its button
// while reporting none as still down.
void mouse(QWidget* target, QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton)
{
    QMouseEvent event(type, at, target->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

TEST(PopoverViewTest, HeightAddsPaddingRowsAndFooter)
{
    // The sum is 8 points of top padding, 24 for the header, 28 for each of the two items, 9 for
    // the separator and 26 below the rows: 8 + 24 + 56 + 9 + 26 = 123. With no rows only 8 + 26 =
    // 34 is left. The first item therefore starts at y 32 and the second at 60, both inset by 4 on
    // each side of the 272-point card.
    const std::vector<PopoverRowKind> rows{PopoverRowKind::header("CAPTURE"), PopoverRowKind::item(item("A")),
                                           PopoverRowKind::item(item("B")), PopoverRowKind::separator()};
    EXPECT_EQ(PopoverView::height(rows), 123);
    EXPECT_EQ(PopoverView::height({}), 34);
    PopoverView card(rows, PopoverStyle::forAppearance(false));
    EXPECT_EQ(card.size(), QSize(272, 123));
    ASSERT_EQ(card.itemRows().size(), 2u);
    EXPECT_EQ(card.itemRows()[0]->geometry(), QRect(4, 32, 264, 28));
    EXPECT_EQ(card.itemRows()[1]->geometry(), QRect(4, 60, 264, 28));
}

TEST(PopoverViewTest, ChipsShareTheWidestWidthAndTitlesRunToTheEdgeWithoutThem)
{
    // A row is 264 points wide: the glyph takes 8 to 26, a gap of 8 puts the title at 34, and the
    // title ends 8 points before the right edge, which leaves it 222 points. The 18-point glyph is
    // centred in the 28-point height, hence its y of 5.
    PopoverView plain({PopoverRowKind::item(item("A")), PopoverRowKind::item(item("B"))}, PopoverStyle::forAppearance(true));
    const auto bare = plain.itemRows()[0]->rowGeometry(QSizeF(264, 28));
    EXPECT_FALSE(bare.chip);
    EXPECT_EQ(bare.title, QRectF(34, 0, 264 - 8 - 34, 28));
    EXPECT_EQ(bare.glyph, QRectF(8, 5, 18, 18));

    PopoverView card({PopoverRowKind::item(item("A", "Ctrl+Alt+Shift+7")), PopoverRowKind::item(item("B", "F1")),
                      PopoverRowKind::item(item("C"))},
                     PopoverStyle::forAppearance(true));
    // The text width is rounded up and given 8 points of padding in total. The short "F1" gets the
    // same chip as the long chord, so the chips line up in a column. With a widest chip of 100
    // points, for example, the chip starts at 264 - 8 - 100 = 156 and the title gets 156 - 8 - 34
    // = 114 points.
    const double widest = std::ceil(PopoverRowView::hintTextWidth("Ctrl+Alt+Shift+7")) + 8;
    const auto a = card.itemRows()[0]->rowGeometry(QSizeF(264, 28));
    const auto b = card.itemRows()[1]->rowGeometry(QSizeF(264, 28));
    const auto c = card.itemRows()[2]->rowGeometry(QSizeF(264, 28));
    ASSERT_TRUE(a.chip && b.chip);
    EXPECT_EQ(*a.chip, QRectF(264 - 8 - widest, 6, widest, 16));
    EXPECT_EQ(*b.chip, *a.chip);
    EXPECT_EQ(a.title.width(), a.chip->left() - 8 - 34);
    EXPECT_FALSE(c.chip);
    EXPECT_EQ(c.title.width(), 264 - 8 - 34);
}

// Chords spelled in key names leave little room in 272 points: the card widens until every title
// beside a chip shows whole, and stays within its limit.
TEST(PopoverViewTest, TheCardWidensUntilNoTitleBesideAChipIsCut)
{
    // Titles are measured with the font the style hands out for them, so the comparison below
    // follows whatever font the machine has instead of relying on fixed widths.
    const QFontMetricsF metrics(PopoverStyle::titleFont());
    const std::vector<PopoverRowKind> rows{PopoverRowKind::item(item("Capture window", "Ctrl+Shift+7")),
                                           PopoverRowKind::item(item("Capture active window", "Ctrl+Alt+Shift+7")),
                                           PopoverRowKind::item(item("A very long recent capture file name.png"))};
    PopoverView card(rows, PopoverStyle::forAppearance(false));
    EXPECT_GT(card.size().width(), PopoverView::width);
    EXPECT_LE(card.size().width(), PopoverView::maximumWidth);
    for (int i = 0; i < 2; ++i) {
        const PopoverRowView* row = card.itemRows()[std::size_t(i)];
        // The y comes from the row itself, so only the inset, the width and the height are pinned
        // here. The row has to grow with the card, or the extra width would never reach the title.
        EXPECT_EQ(row->geometry(), QRect(4, row->y(), card.size().width() - 8, 28));
        const auto g = row->rowGeometry(QSizeF(row->size()));
        ASSERT_TRUE(g.chip);
        EXPECT_GE(g.title.width(), metrics.horizontalAdvance(std::get<PopoverItem>(rows[std::size_t(i)].row).title))
            << i;
    }
    // A row without a chip (a file name) is cut as before; it does not widen the card.
    PopoverView plain({PopoverRowKind::item(item(QString(200, QLatin1Char('W'))))}, PopoverStyle::forAppearance(false));
    EXPECT_EQ(plain.size().width(), PopoverView::width);
    // However long a title beside a chip, the card stops at its limit.
    PopoverView limited({PopoverRowKind::item(item(QString(200, QLatin1Char('W')), "F1"))},
                        PopoverStyle::forAppearance(false));
    EXPECT_EQ(limited.size().width(), PopoverView::maximumWidth);
}

TEST(PopoverViewTest, RelabelKeepsTheAccessibleNameWhenOnlyAFlagChanges)
{
    // The relabel key is how a row is found again after the card is built. It goes on the item
    // before the card is made, because the card receives its rows by value in the constructor.
    PopoverItem update = item("Check for updates");
    update.relabelKey = PopoverRelabelKey::checkForUpdates();
    PopoverItem record = item("Record screen");
    record.relabelKey = PopoverRelabelKey::forAction(HotkeyAction::make(HotkeyAction::Case::record));
    PopoverView card({PopoverRowKind::item(update), PopoverRowKind::item(record)}, PopoverStyle::forAppearance(false));
    PopoverRowView* row = card.relabelRow(PopoverRelabelKey::checkForUpdates());
    ASSERT_NE(row, nullptr);
    // The title stays the same while the last argument turns the pending state on. The accessible
    // name must survive such a call, and it must follow the title when the next call changes that
    // too.
    row->relabel("Check for updates", false, true);
    EXPECT_TRUE(row->currentPending());
    EXPECT_EQ(row->accessibleName(), "Check for updates");
    row->relabel("Update to 2.0", true, false);
    EXPECT_EQ(row->accessibleName(), "Update to 2.0");
    EXPECT_EQ(row->currentTitle(), "Update to 2.0");
    EXPECT_EQ(card.relabelRow(PopoverRelabelKey::forAction(HotkeyAction::make(HotkeyAction::Case::record)))->currentTitle(),
              "Record screen");
    // No row was built with this key, so the lookup answers null and a caller has to check before
    // it relabels.
    EXPECT_EQ(card.relabelRow(PopoverRelabelKey::forAction(HotkeyAction::make(HotkeyAction::Case::recordGIF))), nullptr);
}

TEST(PopoverViewTest, RowsAreButtonsToAssistiveTechnologyAndPressRunTheirAction)
{
    int runs = 0;
    PopoverView card({PopoverRowKind::item(item("Capture area", "Ctrl+Shift+2", [&] { ++runs; })),
                      PopoverRowKind::item(item("Check for updates"))},
                     PopoverStyle::forAppearance(false));
    // Qt owns and caches the interface, so the test does not delete it. The same pointer is used
    // again after the relabel, which shows that the name is read from the row's current title and
    // not from a copy made when the interface was created.
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(card.itemRows()[0]);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role(), QAccessible::Button);
    EXPECT_EQ(row->text(QAccessible::Name), "Capture area");
    EXPECT_EQ(row->text(QAccessible::Value), "Shortcut Ctrl+Shift+2");
    ASSERT_NE(row->actionInterface(), nullptr);
    EXPECT_EQ(row->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(runs, 1);

    // A relabelled row is read by its new title; a row without a hint has no value.
    card.itemRows()[0]->relabel("Capture area again", false, false);
    EXPECT_EQ(row->text(QAccessible::Name), "Capture area again");
    QAccessibleInterface* plain = QAccessible::queryAccessibleInterface(card.itemRows()[1]);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->text(QAccessible::Value).isEmpty());
    plain->actionInterface()->doAction(QAccessibleActionInterface::pressAction()); // no action: nothing runs
    EXPECT_EQ(runs, 1);
}

TEST(PopoverViewTest, TheHeaderAndTheFooterAreStaticText)
{
    PopoverView card({PopoverRowKind::header("CAPTURE"), PopoverRowKind::item(item("Capture area"))},
                     PopoverStyle::forAppearance(false));
    // Looks a child widget up by its accessible name, because the header and the footer are not
    // among itemRows(). It gives null when no child has the name, which the callers assert on
    // first.
    const auto find = [&](const QString& name) -> QAccessibleInterface* {
        for (QWidget* child : card.findChildren<QWidget*>()) {
            if (child->accessibleName() == name) {
                return QAccessible::queryAccessibleInterface(child);
            }
        }
        return nullptr;
    };
    QAccessibleInterface* header = find("CAPTURE");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->role(), QAccessible::StaticText);
    EXPECT_TRUE(header->text(QAccessible::Value).isEmpty());
    QAccessibleInterface* footer = find("Captures never leave this computer");
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->role(), QAccessible::StaticText);
    EXPECT_EQ(footer->text(QAccessible::Value), "Captures never leave this computer");
}

TEST(PopoverViewTest, PressReleasedOutsideTheRowRunsNothing)
{
    int runs = 0;
    PopoverView card({PopoverRowKind::item(item("A", std::nullopt, [&] { ++runs; }))}, PopoverStyle::forAppearance(false));
    PopoverRowView* row = card.itemRows()[0];
    // The row is 28 points high, so y 10 is inside it and y 40 is below it. Leaving the row while
    // the button is down takes the hot state away, and the release out there ends the press
    // without running the action. The second press is released a little away from where it began
    // but still inside, which counts as a click.
    mouse(row, QEvent::MouseButtonPress, {10, 10});
    EXPECT_TRUE(row->pressed());
    mouse(row, QEvent::MouseMove, {10, 40});
    EXPECT_FALSE(row->hot());
    mouse(row, QEvent::MouseButtonRelease, {10, 40});
    EXPECT_FALSE(row->pressed());
    EXPECT_EQ(runs, 0);
    mouse(row, QEvent::MouseButtonPress, {10, 10});
    mouse(row, QEvent::MouseButtonRelease, {12, 12});
    EXPECT_EQ(runs, 1);

    // Only the primary button presses a row.
    for (const Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton}) {
        mouse(row, QEvent::MouseButtonPress, {10, 10}, other);
        EXPECT_FALSE(row->pressed());
        mouse(row, QEvent::MouseButtonRelease, {12, 12}, other);
    }
    EXPECT_EQ(runs, 1);
}

TEST(PopoverViewTest, EscapeRunsTheClosureOrIsSwallowedAndLateThumbnailsFindTheirRow)
{
    // The thumbnail key is the link between the row and an image that arrives after the card is
    // built: setLateThumbnail() compares its URL with this one.
    PopoverItem recent = item("10:00:00 · 800x600");
    recent.thumbnailKey = QUrl::fromLocalFile("/captures/a.png");
    PopoverView card({PopoverRowKind::item(recent)}, PopoverStyle::forAppearance(false));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // No closure is set yet, so this first Escape has to pass without one being called. Only the
    // second, sent after onEscape is set, is counted.
    QApplication::sendEvent(&card, &escape);
    int escapes = 0;
    card.onEscape = [&] { ++escapes; };
    QApplication::sendEvent(&card, &escape);
    EXPECT_EQ(escapes, 1);

    QImage thumbnail(36, 20, QImage::Format_ARGB32);
    thumbnail.fill(Qt::red);
    // No row carries this URL, so the call must find nothing to change and do no harm.
    card.setLateThumbnail(thumbnail, QUrl::fromLocalFile("/captures/other.png"));
    card.setLateThumbnail(thumbnail, QUrl::fromLocalFile("/captures/a.png"));
    // The row starts at (4, 8) in the card and its glyph square at (8, 5) in the row, so (17, 14)
    // in the row is the middle of the square. The 36x20 image shrinks to 18x10 and still covers
    // that point. The position is in points while pixelColor() counts pixels, so the two agree at
    // a device pixel ratio of 1.
    const QImage drawn = card.grab().toImage();
    // The thumbnail is scaled into the glyph's 18-point square and centred there.
    EXPECT_EQ(drawn.pixelColor(4 + 17, 8 + 14), QColor(Qt::red));
}

namespace {

// One press and release of a key, sent to the window as the window system delivers it: to the
// focused widget first, then up its parents while nobody takes it.
void keyTo(QWidget* window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false)
{
    // Return and Space carry the text a real key press would have; the other keys are sent with
    // none. The window must have been shown before, since windowHandle() is null until the native
    // window exists.
    const QString text = key == Qt::Key_Return ? QStringLiteral("\r") : key == Qt::Key_Space ? QStringLiteral(" ") : QString();
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, modifiers, text, autoRepeat);
        QApplication::sendEvent(window->windowHandle(), &event);
    }
}

// Activation is granted by the window system some time after the request, so events are processed
// until it arrives or 5 seconds have passed. The result tells the caller which of the two it was.
bool waitForActive(QWidget* window)
{
    QElapsedTimer timer;
    timer.start();
    while (!window->isActiveWindow() && timer.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return window->isActiveWindow();
}

} // namespace

TEST(PopoverViewTest, TheKeyboardGoesRoundTheRowsShowsWhereItIsAndReturnRunsTheRow)
{
    // The counters are declared before the window so that they outlive the closures that refer to
    // them. The card is a child of the window and is deleted with it.
    std::vector<int> runs(3, 0);
    QWidget window;
    auto* card = new PopoverView({PopoverRowKind::header("CAPTURE"),
                                  PopoverRowKind::item(item("Capture area", "Ctrl+Shift+2", [&] { ++runs[0]; })),
                                  PopoverRowKind::item(item("Capture window", std::nullopt, [&] { ++runs[1]; })),
                                  PopoverRowKind::separator(),
                                  PopoverRowKind::item(item("Quit Kestrune", std::nullopt, [&] { ++runs[2]; }))},
                                 PopoverStyle::forAppearance(false), &window);
    int escapes = 0;
    card->onEscape = [&] { ++escapes; };
    window.resize(card->size());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitForActive(&window));
    card->setFocus(); // as the tray does when it shows the card
    ASSERT_EQ(QApplication::focusWidget(), card);
    const std::vector<PopoverRowView*>& rows = card->itemRows();
    ASSERT_EQ(rows.size(), 3u);

    // The ring: a 2-point border in the focus colour, drawn over the card, along the row's top edge.
    const QColor ring = InstrumentTheme::focusRing.resolve(false);
    // The reference picture has to be taken now, while the card itself has the focus and no row
    // shows a ring. Later grabs are compared with it.
    const QImage plain = card->grab().toImage();
    const auto ringed = [&](PopoverRowView* row) {
        // One point below the row's top edge lies inside the 2-point border, and above the title's
        // text.
        const QPoint at(row->geometry().center().x(), row->y() + 1);
        const QColor drawn = card->grab().toImage().pixelColor(at);
        const QColor under = plain.pixelColor(at);
        const double a = ring.alphaF();
        // The ring may be translucent, so the expected channel is the ring laid over the reference
        // pixel by its alpha. A ring channel of 0 at alpha 0.5 over white gives 255 * 0.5, rounded
        // to 128. The comparison allows a difference of 2 for the painter's own rounding.
        const auto channel = [a](double top, double bottom) { return int(std::lround(255 * (top * a + bottom * (1 - a)))); };
        return std::abs(drawn.red() - channel(ring.redF(), under.redF())) <= 2
               && std::abs(drawn.green() - channel(ring.greenF(), under.greenF())) <= 2
               && std::abs(drawn.blue() - channel(ring.blueF(), under.blueF())) <= 2;
    };
    for (PopoverRowView* row : rows) {
        EXPECT_FALSE(ringed(row));
    }

    // Tab goes round the rows and nothing else, Shift+Tab back.
    std::vector<QWidget*> reached;
    // Four presses for three rows: the fourth has to land on the first row again, which shows that
    // neither the card, the header nor the separator is a stop.
    for (int i = 0; i < 4; ++i) {
        keyTo(&window, Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(reached, (std::vector<QWidget*>{rows[0], rows[1], rows[2], rows[0]}));
    EXPECT_TRUE(ringed(rows[0]));
    EXPECT_FALSE(ringed(rows[1]));
    keyTo(&window, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), rows[2]);
    EXPECT_TRUE(ringed(rows[2]));
    EXPECT_FALSE(ringed(rows[0]));

    // Down and Up go to the next and the previous row, round from the last to the first.
    keyTo(&window, Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), rows[0]);
    keyTo(&window, Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), rows[1]);
    keyTo(&window, Qt::Key_Up);
    keyTo(&window, Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), rows[2]);

    // Return, Enter and Space run the focused row once each, a held key's repeats never.
    keyTo(&window, Qt::Key_Return);
    EXPECT_EQ(runs, (std::vector<int>{0, 0, 1}));
    // Up moves from the last row to the middle one, whose count then rises once for Enter and once
    // for Space. The repeated Return adds nothing, so the result is 0, 2, 1 and not 0, 3, 1.
    keyTo(&window, Qt::Key_Up);
    keyTo(&window, Qt::Key_Enter);
    keyTo(&window, Qt::Key_Space);
    keyTo(&window, Qt::Key_Return, Qt::NoModifier, true);
    EXPECT_EQ(runs, (std::vector<int>{0, 2, 1}));

    // Escape still closes the card from a row.
    keyTo(&window, Qt::Key_Escape);
    EXPECT_EQ(escapes, 1);

    // From the card itself, Down takes the first row and Up the last.
    card->setFocus();
    keyTo(&window, Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), rows[0]);
    card->setFocus();
    keyTo(&window, Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), rows[2]);
}

// The findings column: what each scan phase shows, the rows' geometry and controls, updates in
// place against rebuilds, and the guard against repeated redaction clicks.
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/editor/FindingRowView.h"
#include "app/editor/FindingsPanelView.h"
#include "app/editor/RedactAllControl.h"
#include "app/editor/RowGlyphButton.h"
#include "platform/log/SystemLog.h"
#include "tests/app/editor/PanelInput.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QStyleHints>

using namespace Kestrune;
using KestruneKit::FindingRowModel;
using Row = FindingsPanelView::Row;
using Phase = FindingsPanelView::Phase;

namespace {

// Drives a real findings panel through updates and simulated clicks, keys and hover, then reads
// back its widgets, callbacks and log. Helpers build finding and manual rows, and a shared fixture
// shows the panel, gives it a clock the tests move by hand and records the redaction clicks it
// delivers. Each test calls update with rows and a phase before it touches a row. Row widgets
// survive an update that changes only the accepted state but are replaced when the set of rows
// changes, so pointers to them must not be kept across a rebuild.
Row finding(const QString& tag, const QString& value, bool accepted = false,
            std::optional<QString> payload = std::nullopt)
{
    return {FindingRowModel(tag, value, std::move(payload)), FindingsPanelRow::Kind::finding(accepted)};
}

// The width and height become the row's value text, so manual(5, 6) reads as "5 x 6 px". Manual
// rows are listed but not counted as findings.
Row manual(int w, int h)
{
    return {FindingRowModel::manual(QRectF(0, 0, w, h)), FindingsPanelRow::Kind::manual()};
}

// A widget without an accessible interface gives an empty string, so a comparison with expected
// text fails instead of crashing.
QString accessibleValue(QWidget* widget)
{
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(widget);
    return element != nullptr ? element->text(QAccessible::Value) : QString();
}

class FindingsPanelTest : public testing::Test {
protected:
    void SetUp() override
    {
        panel.resize(FindingsPanelView::panelWidth, 600);
        // The panel reads time through this lambda, in seconds, so moving the now field ages a
        // click without sleeping.
        panel.setClock([this] { return now; });
        panel.onActionClick = [this](int row) { actions.push_back(row); };
        // The panel must be shown, since isVisible on a child is false while its window is hidden
        // and the visibility checks would mean nothing.
        panel.show();
    }

    // The button is looked up afresh for every click because a rebuild replaces the row widgets.
    // at() throws if the row does not exist.
    void clickRedact(int row) { PanelInput::click(panel.rowViews().at(std::size_t(row))->redactButton()); }

    FindingsPanelView panel;
    double now = 1000;
    std::vector<int> actions;
    KestrunePlatform::SystemLog::Capture log;
};

} // namespace

TEST_F(FindingsPanelTest, EachPhaseShowsItsHeaderMessageButtonsAndPlate)
{
    struct Case {
        Phase phase;
        std::vector<Row> rows;
        QString header;
        QString message; // empty: hidden
        bool scanNow;
        bool plate;
        QString plateValue;
        bool redactByHand;
        int redactAll;
    };
    const QString checking = QStringLiteral("Checking face, email, phone, card, key, code");
    const QString zeros = QStringLiteral("face 0, email 0, phone 0, card 0, key 0, code 0");
    const QString clean =
        QStringLiteral("Nothing this scan looks for was found. To cover something by hand, press R and drag over it.");
    // The last case has three findings and one manual row: the header says 3, and one accepted
    // finding leaves 2 for redact-all. The third case has only a manual row, so it still counts as
    // 0 findings and shows the nothing-found message, the zero counts and the redact-by-hand
    // button.
    const std::vector<Case> cases = {
        {Phase::pending, {manual(10, 10)}, QStringLiteral("FINDINGS"), {}, false, true, checking, false, 0},
        {Phase::skipped, {}, QStringLiteral("FINDINGS"), QStringLiteral("This capture was not scanned."), true, false, {},
         false, 0},
        {Phase::completed, {manual(4, 5)}, QStringLiteral("FINDINGS \u00B7 0"), clean, false, true, zeros, true, 0},
        {Phase::completed,
         {finding("EMAIL", "a@b.io", true), finding("PHONE", "555 0100"), finding("KEY", "AKIA", false, "AKIA"),
          manual(3, 3)},
         QStringLiteral("FINDINGS \u00B7 3"), {}, false, false, {}, false, 2},
    };
    for (const Case& c : cases) {
        // The row count is part of the trace because the pending and skipped cases share the
        // header FINDINGS; they differ as 1 row against 0.
        SCOPED_TRACE(c.header.toStdString() + " " + std::to_string(c.rows.size()));
        panel.update(c.rows, c.phase);
        EXPECT_EQ(panel.headerLabel()->text(), c.header);
        EXPECT_EQ(panel.messageLabel()->isVisible(), !c.message.isEmpty());
        if (!c.message.isEmpty()) {
            EXPECT_EQ(panel.messageLabel()->text(), c.message);
        }
        EXPECT_EQ(panel.scanNowButton()->isVisible(), c.scanNow);
        EXPECT_EQ(panel.checkedPlate()->isVisible(), c.plate);
        if (c.plate) {
            EXPECT_EQ(accessibleValue(panel.checkedPlate()), c.plateValue);
        }
        EXPECT_EQ(panel.redactByHandButton()->isVisible(), c.redactByHand);
        EXPECT_EQ(panel.redactAllControl()->count(), c.redactAll);
        EXPECT_EQ(panel.redactAllControl()->isVisible(), c.redactAll > 0);
        EXPECT_EQ(panel.rowViews().size(), c.rows.size());
        EXPECT_EQ(panel.scrollView()->isVisible(), !c.rows.empty());
    }
    panel.subjectNoun = QStringLiteral("image");
    panel.update({}, Phase::skipped);
    EXPECT_EQ(panel.messageLabel()->text(), QStringLiteral("This image was not scanned."));
    // This update has no rows, yet the expected name still carries the 2 pending findings of the
    // last case: the name is not rewritten when the control has nothing left to redact.
    EXPECT_EQ(panel.redactAllControl()->accessibleName(), QStringLiteral("Redact all, 2 remaining"));
}

TEST_F(FindingsPanelTest, RowsAre222WideInA246PanelAndTheContainerIs38kMinus8)
{
    panel.update({}, Phase::completed);
    EXPECT_EQ(panel.rowsContainer()->height(), 0);
    panel.update({finding("EMAIL", "a@b.io"), finding("PHONE", "1"), manual(2, 2)}, Phase::completed);
    ASSERT_EQ(panel.rowViews().size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        // Rows are 30 high and 8 apart, a step of 38, so they start at 0, 38 and 76. The width is
        // the 246 panel less a 12 margin on each side.
        EXPECT_EQ(panel.rowViews()[i]->geometry(), QRect(0, 38 * int(i), 222, 30));
    }
    // The last row has no gap below it, which takes 8 off: 3 * 38 - 8 = 106. With no rows the
    // height is 0, not -8, as checked above.
    EXPECT_EQ(panel.rowsContainer()->size(), QSize(222, 38 * 3 - 8));
    // The redact-all control sits 42 from the bottom; the rows' scroll view ends 10 above it.
    EXPECT_EQ(panel.redactAllControl()->geometry(), QRect(12, 600 - 42, 222, 30));
    // QRect::bottom() is top + height - 1, so 1 is added to get the true lower edge, 600 - 42 - 10
    // = 548.
    EXPECT_EQ(panel.scrollView()->geometry().bottom() + 1, 600 - 42 - 10);
    EXPECT_EQ(panel.scrollView()->x(), 12);
    // Only the left margin is taken off, so the scroll view runs to the panel's right edge while
    // the rows in it stay 222 wide.
    EXPECT_EQ(panel.scrollView()->width(), 246 - 12);
}

TEST_F(FindingsPanelTest, AnAcceptedChangeUpdatesRowsInPlaceAndANewRowRebuildsThem)
{
    panel.update({finding("EMAIL", "a@b.io"), finding("PHONE", "1")}, Phase::completed);
    // Holds the widget pointers themselves; comparing them later tells an update in place from a
    // rebuild.
    const std::vector<FindingRowView*> before = panel.rowViews();
    clickRedact(0); // clears the moved flag
    ASSERT_FALSE(panel.rowsMovedSinceRedact());

    // Same tags and values, only the first row's accepted state differs, so the widgets must be
    // kept and the moved flag must stay clear.
    panel.update({finding("EMAIL", "a@b.io", true), finding("PHONE", "1")}, Phase::completed);
    EXPECT_EQ(panel.rowViews(), before);
    EXPECT_FALSE(panel.rowsMovedSinceRedact());
    FindingRowView* row = panel.rowViews()[0];
    EXPECT_EQ(row->labelAlpha(), 0.55);
    EXPECT_TRUE(row->valueFont().strikeOut());
    EXPECT_EQ(row->accessibleName(), QStringLiteral("EMAIL finding: a@b.io, redacted"));
    EXPECT_TRUE(row->redactButton()->isActive());
    EXPECT_EQ(row->redactButton()->toolTip(), QStringLiteral("Restore this finding"));
    EXPECT_EQ(accessibleValue(row->redactButton()), QStringLiteral("Redacted"));
    EXPECT_EQ(panel.redactAllControl()->count(), 1);

    // A third row changes the set, so the panel builds new widgets and marks the rows as moved
    // since the last redaction.
    panel.update({finding("EMAIL", "a@b.io"), finding("PHONE", "1"), manual(5, 6)}, Phase::completed);
    EXPECT_TRUE(panel.rowsMovedSinceRedact());
    EXPECT_EQ(panel.rowViews().size(), 3U);
    EXPECT_NE(panel.rowViews()[0], before[0]);
    EXPECT_EQ(panel.rowViews()[2]->accessibleName(), QStringLiteral("Manual redaction: 5 x 6 px"));
    EXPECT_EQ(panel.rowViews()[2]->redactButton()->toolTip(), QStringLiteral("Remove this redaction"));
    EXPECT_EQ(panel.rowViews()[2]->locateButton()->toolTip(), QStringLiteral("Jump to this redaction"));
}

TEST_F(FindingsPanelTest, RepeatRedactionClicksAreSwallowedWithinTheDoubleClickInterval)
{
    // Qt gives the interval in milliseconds, while the panel's clock runs in seconds.
    const double interval = QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0;
    const std::vector<Row> rows = {finding("EMAIL", "a@b.io"), finding("PHONE", "1")};
    struct Case {
        const char* name;
        int second;        // row of the second click
        bool rebuildFirst; // the rows are rebuilt between the clicks
        double after;      // seconds between the clicks, in intervals
        bool delivered;
    };
    // Inside the interval a second click on the same row is swallowed, and one on another row
    // passes only while the rows have stayed put. After a rebuild any row is refused until the
    // interval ends, as a different row may now lie under the pointer. With an interval of 400 ms,
    // 0.5 means 0.2 s after the first click and 1.5 means 0.6 s.
    const std::vector<Case> cases = {
        {"same target inside", 0, false, 0.5, false},
        {"other target inside", 1, false, 0.5, true},
        {"other target after a rebuild", 1, true, 0.5, false},
        {"same target after the interval", 0, false, 1.5, true},
        {"other target after a rebuild and the interval", 1, true, 1.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Going through an empty list forces new rows, so each case starts from a rebuild and not
        // from the rows the last case left.
        panel.update({}, Phase::completed);
        panel.update(rows, Phase::completed);
        // Carries the clock well past the last case's clicks. Without it the first click on row 0
        // could be swallowed as a repeat, above all as the rows have just been rebuilt.
        now += 100;
        actions.clear();
        log.clear();
        clickRedact(0);
        ASSERT_EQ(actions, std::vector<int>{0});
        if (c.rebuildFirst) {
            // Emptying and refilling with the same rows leaves the list looking unchanged but
            // replaces its widgets, which is what sets the moved flag.
            panel.update({}, Phase::completed);
            panel.update(rows, Phase::completed);
        }
        now += c.after * interval;
        clickRedact(c.second);
        if (c.delivered) {
            EXPECT_EQ(actions, (std::vector<int>{0, c.second}));
            EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: finding row %1 redaction action").arg(c.second)));
        } else {
            // The list still holds the first click alone, and the log names the row of the refused
            // one.
            EXPECT_EQ(actions, std::vector<int>{0});
            EXPECT_TRUE(log.contains(
                QStringLiteral("Kestrune editor: swallowed a repeat redaction click on row %1").arg(c.second)));
        }
    }
}

TEST_F(FindingsPanelTest, AQuickSecondClickArrivingAsADoubleClickIsAPressTheGuardSwallows)
{
    panel.update({finding("EMAIL", "a@b.io")}, Phase::completed);
    // No update follows, so this pointer stays valid for both clicks.
    RowGlyphButton* button = panel.rowViews()[0]->redactButton();
    PanelInput::click(button);
    now += 0.05;
    // Qt sends a double-click event in place of the second press. The button must treat it as a
    // press for the guard to see and log it; a button that ignored it would also leave one action,
    // so the log check tells the two apart.
    PanelInput::doubleClick(button);
    EXPECT_EQ(actions, std::vector<int>{0});
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: swallowed a repeat redaction click on row 0")));
}

TEST_F(FindingsPanelTest, OnlyPayloadFindingRowsGetACopyGlyphAndCopiesLogTheLengthOnly)
{
    // The callbacks below capture these locals by reference, and the panel outlives them, so
    // nothing may click it once the test body ends.
    std::vector<QString> copied;
    std::vector<int> located;
    panel.onCopyPayload = [&](const QString& text) { copied.push_back(text); };
    panel.onRowClick = [&](int row) { located.push_back(row); };
    panel.update({finding("KEY", "sk_live_1234", false, QStringLiteral("sk_live_1234")),
                  finding("CODE", "https://x", false, QStringLiteral("https://x")), finding("EMAIL", "a@b.io"),
                  manual(8, 9)},
                 Phase::completed);
    const auto& views = panel.rowViews();
    EXPECT_NE(views[0]->copyButton(), nullptr);
    EXPECT_NE(views[1]->copyButton(), nullptr);
    EXPECT_EQ(views[2]->copyButton(), nullptr);
    EXPECT_EQ(views[3]->copyButton(), nullptr);
    EXPECT_EQ(views[0]->findChildren<RowGlyphButton*>().size(), 3);
    EXPECT_EQ(views[2]->findChildren<RowGlyphButton*>().size(), 2);
    // Right to left, 8 apart, 4 from the right edge.
    EXPECT_EQ(views[0]->locateButton()->geometry(), QRect(222 - 28, 3, 24, 24));
    EXPECT_EQ(views[0]->redactButton()->geometry(), QRect(222 - 60, 3, 24, 24));
    EXPECT_EQ(views[0]->copyButton()->geometry(), QRect(222 - 92, 3, 24, 24));
    EXPECT_LE(views[0]->valueFrame().right(), views[0]->copyButton()->x() - 4);

    PanelInput::click(views[0]->copyButton());
    EXPECT_EQ(copied, std::vector<QString>{QStringLiteral("sk_live_1234")});
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: finding row 0 payload copied (12 chars)")));
    // The payload must not appear in any captured line, not just in the copy message, which gives
    // its length of 12.
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("sk_live"))) << line.toStdString();
    }
    // The point is left of every glyph, the leftmost of which starts at 130, so this click lands
    // on the row itself. It reports through the same callback as the locate button.
    PanelInput::click(views[1], QPoint(30, 15));
    PanelInput::click(views[3]->locateButton());
    EXPECT_EQ(located, (std::vector<int>{1, 3}));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: finding row 3 locate")));
}

TEST_F(FindingsPanelTest, TagsAre42To54WideAndLongValuesAreCut)
{
    // The width follows the text but is held between the two limits: a short tag is widened to 42
    // and a long one stops at 54, so the values start at nearly the same place in each row.
    EXPECT_EQ(FindingRowView::tagWidth(QStringLiteral("KEY")), 42);
    EXPECT_EQ(FindingRowView::tagWidth(QStringLiteral("A VERY LONG TAG TEXT")), 54);
    const QString longValue(200, QLatin1Char('x'));
    panel.update({finding("EMAIL", longValue)}, Phase::completed);
    const FindingRowView* row = panel.rowViews()[0];
    // U+2026 is the single ellipsis character that replaces the cut tail.
    EXPECT_TRUE(row->shownValue().endsWith(QChar(0x2026)));
    EXPECT_LT(row->shownValue().size(), longValue.size());
    EXPECT_EQ(row->valueFrame().left(), FindingRowView::tagWidth(QStringLiteral("EMAIL")) + 18);
}

TEST_F(FindingsPanelTest, TheRedactAllControlLosesFocusWhenItHides)
{
    int redactAll = 0;
    panel.onRedactAll = [&] { ++redactAll; };
    panel.update({finding("EMAIL", "a@b.io"), finding("PHONE", "1")}, Phase::completed);
    // A widget has keyboard focus only in the active window, so without this the hasFocus check
    // could fail whatever the control does.
    QApplication::setActiveWindow(&panel);
    panel.redactAllControl()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(panel.redactAllControl()->hasFocus());
    PanelInput::key(panel.redactAllControl(), Qt::Key_Space);
    EXPECT_EQ(redactAll, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: redact all clicked (2 pending)")));
    PanelInput::key(panel.redactAllControl(), Qt::Key_Space, true);
    EXPECT_EQ(redactAll, 1); // a held key acts once
    PanelInput::key(panel.redactAllControl(), Qt::Key_Return);
    EXPECT_EQ(redactAll, 2);

    // With both findings accepted none is pending, so the control hides and must give up focus, or
    // later keys would still be aimed at a hidden control.
    panel.update({finding("EMAIL", "a@b.io", true), finding("PHONE", "1", true)}, Phase::completed);
    EXPECT_FALSE(panel.redactAllControl()->isVisible());
    EXPECT_FALSE(panel.redactAllControl()->hasFocus());
    EXPECT_NE(QApplication::focusWidget(), panel.redactAllControl());
}

TEST_F(FindingsPanelTest, RedactingRecoloursTheGlyphAndHoverRefillsTheRowOverAFifthOfASecond)
{
    // The effects switch belongs to the whole application, so its value is saved here and put back
    // at the end for the tests that follow.
    const bool before = QApplication::isEffectEnabled(Qt::UI_General);
    QApplication::setEffectEnabled(Qt::UI_General, true);
    panel.update({finding("EMAIL", "a@b.io")}, Phase::completed);
    // Both pointers are used to the end of the test. That works because the later updates change
    // only the accepted state and so keep the row.
    FindingRowView* row = panel.rowViews()[0];
    RowGlyphButton* redact = row->redactButton();
    const QColor accent = InstrumentTheme::accent.resolve(*redact);
    EXPECT_NE(redact->shownGlyphColor(), accent);

    panel.update({finding("EMAIL", "a@b.io", true)}, Phase::completed);
    // Checked straight after the update, before any event runs, to show that the colour change is
    // an animation and not a jump.
    EXPECT_TRUE(redact->isRecolouring());
    PanelInput::wait(200);
    EXPECT_FALSE(redact->isRecolouring());
    EXPECT_EQ(redact->shownGlyphColor(), accent);

    // The enter event is built and sent by hand, so the result does not depend on where the real
    // pointer is.
    QEnterEvent entered(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &entered);
    EXPECT_TRUE(row->isHovered());
    EXPECT_TRUE(row->isRefilling());
    PanelInput::wait(200);
    EXPECT_EQ(row->shownLook().background, InstrumentTheme::groundHover.resolve(*row));

    // With motion reduced, changes apply at once.
    QApplication::setEffectEnabled(Qt::UI_General, false);
    panel.update({finding("EMAIL", "a@b.io", false)}, Phase::completed);
    EXPECT_FALSE(redact->isRecolouring());
    EXPECT_EQ(redact->shownGlyphColor(), InstrumentTheme::textMuted.resolve(*redact));
    // The row is still hovered from before, so leaving it would start a second refill; with
    // effects off it must reach its resting background with no wait.
    QEvent left(QEvent::Leave);
    QApplication::sendEvent(row, &left);
    EXPECT_FALSE(row->isRefilling());
    EXPECT_EQ(row->shownLook().background, InstrumentTheme::groundRaised.resolve(*row));
    QApplication::setEffectEnabled(Qt::UI_General, before);
}

// Switching the appearance while the column shows findings turns its rows with the rest of the
// window, as the application's palette changes.
TEST_F(FindingsPanelTest, RowsFollowTheAppearanceChosenWhileTheyShow)
{
    const QPalette before = QApplication::palette();
    // Starts from the current palette and replaces only the window and window text colours, which
    // is enough for isLight to tell the two appearances apart.
    const auto appearance = [](bool light) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window, InstrumentTheme::ground.resolve(light));
        palette.setColor(QPalette::WindowText, InstrumentTheme::textPrimary.resolve(light));
        return palette;
    };
    QApplication::setPalette(appearance(false));
    panel.update({finding("EMAIL", "a@b.io"), finding("KEY", "k3y", false, QStringLiteral("k3y"))}, Phase::completed);
    // Lets queued events run so the rows have settled in the dark palette before the first switch.
    QApplication::processEvents();
    ASSERT_EQ(panel.rowViews().size(), 2U);
    // Light comes first because the panel starts dark, so both passes are real changes and the
    // second also covers the way back.
    for (const bool light : {true, false}) {
        SCOPED_TRACE(light ? "light" : "dark");
        QApplication::setPalette(appearance(light));
        QApplication::processEvents();
        // No update is called after the palette changes, so the rows have to pick up the new
        // colours by themselves.
        for (FindingRowView* row : panel.rowViews()) {
            EXPECT_EQ(InstrumentTheme::isLight(*row), light);
            EXPECT_EQ(row->shownLook().background, InstrumentTheme::groundRaised.resolve(light));
        }
    }
    QApplication::setPalette(before);
}

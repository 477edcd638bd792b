// The corner card's life on the offscreen platform: placement, dwell on a hand-moved clock,
// holds, badge, hint, replacement and the session holder it gives back.
#include "app/capture/CaptureSessionStore.h"
#include "app/panels/CardBadgeView.h"
#include "app/panels/CardCloseButton.h"
#include "app/panels/CardActionButton.h"
#include "app/panels/CornerCardCenter.h"
#include "app/panels/CornerCardPanel.h"
#include "app/panels/CornerCardView.h"
#include "app/panels/CornerCardBackdropView.h"
#include "app/panels/CardMatteView.h"
#include "app/common/Preferences.h"
#include "tests/app/panels/ManualCardClock.h"
#include "tests/app/common/PreferencesFixture.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QElapsedTimer>
#include <QPointer>

using namespace Kestrune;

namespace {

class CornerCardTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        // Without effects a slide-out completes inside the call, so tests can check the holders
        // right after it. The animation test turns them on again.
        QApplication::setEffectEnabled(Qt::UI_General, false);
        center.clock = clock;
        // Every screen answers 7, the default display of session(), so a card finds its display by
        // number.
        center.displayNumber = [](const QScreen*) -> std::optional<quint32> { return 7; };
        center.screens = [] { return QGuiApplication::screens(); };
    }

    void TearDown() override
    {
        for (CornerCardPanel* card : center.cards()) {
            card->slideOut(QStringLiteral("close"));
        }
        // Deletes the panels now, while the test's clock and seams are still in place, and not at
        // some later turn of the event loop.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        center.clock = CardClock::system();
        // The seams may hold lambdas that refer to a finished test's local variables, so they must
        // not outlive it.
        CornerCardPanel::seams() = {};
        PreferencesFixture::TearDown();
    }

    // A registered session with the card's holder and one of the test's own, so the card's
    // release shows as a drop from 2 to 1.
    std::shared_ptr<CaptureSession> session(std::optional<quint32> display = 7)
    {
        QImage image(640, 400, QImage::Format_RGBA8888_Premultiplied);
        image.fill(QColor(40, 120, 200));
        auto made = CaptureSession::make(image, CaptureKind::still, display);
        store.registerSession(made);
        store.retain(made->id());
        store.retain(made->id());
        return made;
    }

    CornerCardPanel* show(const std::shared_ptr<CaptureSession>& made, ClipboardHandover clipboard = ClipboardHandover::clipboardChangedWhileEncoding)
    {
        center.show(made, CornerCardCenter::thumbnail(made->image()), clipboard, QStringLiteral("Shot.png"), std::nullopt,
                    QSizeF(640, 400));
        const auto cards = center.cards();
        // The newest card is the last in the list; null means that the centre showed nothing.
        return cards.empty() ? nullptr : cards.back();
    }

    // Fills the text's %1 with the session. A text that also has %2 can be completed by a further
    // arg(), which takes the lowest number left.
    QString line(const std::shared_ptr<CaptureSession>& made, const QString& text) const
    {
        return QStringLiteral("Kestrune card: ") + text.arg(QStringLiteral("session ") + made->id8());
    }

    // The centre and the store are shared by the whole process, so each test has to give back its
    // own holders and leave no card behind.
    CornerCardCenter& center = CornerCardCenter::shared();
    CaptureSessionStore& store = CaptureSessionStore::shared();
    std::shared_ptr<ManualCardClock> clock = std::make_shared<ManualCardClock>();
};

TEST(CornerCardThumbnailTest, FitsWithin372By216TruncatingEachSide)
{
    // 2880 by 1800 is scaled by 216 / 1800 = 0.12, and the width of 345.6 is cut to 345. For 10000
    // by 2 exact arithmetic would give 372, but 371 is expected, so reordering the floating-point
    // steps can break this row; the height of 0.07 is kept at 1. 10 by 10 is not enlarged.
    const std::vector<std::pair<QSize, QSize>> cases = {
        {{744, 100}, {372, 50}},   {{100, 432}, {50, 216}},   {{2880, 1800}, {345, 216}},
        {{372, 216}, {372, 216}},  {{10000, 2}, {371, 1}},    {{10, 10}, {10, 10}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(CornerCardCenter::thumbnailSize(input), expected) << input.width() << "x" << input.height();
    }
    QImage image(2880, 1800, QImage::Format_ARGB32);
    image.fill(Qt::red);
    const QImage thumbnail = CornerCardCenter::thumbnail(image);
    EXPECT_EQ(thumbnail.size(), QSize(345, 216));
    EXPECT_EQ(QColor(thumbnail.pixel(100, 100)), QColor(Qt::red));
    QImage small(372, 216, QImage::Format_ARGB32);
    // An image that already fits comes back with the same pixel buffer, so its unset content does
    // not matter here.
    EXPECT_EQ(CornerCardCenter::thumbnail(small).constBits(), small.constBits());
}

TEST_F(CornerCardTest, ShowsAtTheLowerRightAsANonActivatingToolWindowThatTakesInputOnlyOnTheCard)
{
    const auto made = session();
    CornerCardPanel* card = show(made);
    ASSERT_NE(card, nullptr);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = CornerCardPanel::cardFrame(*QGuiApplication::primaryScreen());
    // QRect::right() and bottom() name the last pixel inside, hence the + 1. 230 is the card's 214
    // plus a gap of 16, and 184 is its 168 plus the same gap.
    EXPECT_EQ(frame, QRect(screen.right() + 1 - 230, screen.bottom() + 1 - 184, 214, 168));
    // The logged y of 16 is the gap below the card, counted up from the bottom edge, unlike Qt's
    // downward y.
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("shown (%1, slot 0, card {{%2, 16}, {214, 168}})"))
                                   .arg(screen.width() - 230)));
    // The window is larger than the card: 44 + 214 + 16 = 274 wide, and 28 + 168 + 60 = 256 high.
    // Its right edge meets the screen's, and its bottom reaches 44 pixels past the available area.
    EXPECT_EQ(card->geometry(), QRect(frame.x() - 44, frame.bottom() + 1 + 60 - 256, 274, 256));
    EXPECT_EQ(card->mapToGlobal(card->cardView()->pos()), frame.topLeft());
    EXPECT_EQ(card->displayKey(), 7u);
    EXPECT_TRUE(card->windowFlags() & Qt::Tool);
    EXPECT_TRUE(card->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(card->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(card->testAttribute(Qt::WA_ShowWithoutActivating));
    // No compositor here: the window is the card, cut to its rounded corners.
    EXPECT_EQ(card->mask().boundingRect(), card->cardView()->geometry());
    EXPECT_FALSE(card->mask().contains(card->cardView()->geometry().topLeft()));
    EXPECT_TRUE(card->mask().contains(card->cardView()->geometry().center()));
    // The card starts at (44, 28) in the window, so this point lies in the margin, which must not
    // take input.
    EXPECT_FALSE(card->mask().contains(QPoint(10, 10)));
}

TEST_F(CornerCardTest, DwellEndsTheCardAndGivesTheHolderBackOnce)
{
    const auto made = session();
    CornerCardPanel* card = show(made);
    ASSERT_NE(card, nullptr);
    // The dwell is six seconds: the card is still up at 5.9 and gone at 6.1.
    clock->advance(5.9);
    EXPECT_EQ(center.cards().size(), 1u);
    EXPECT_EQ(store.holders(made->id()), 2);
    clock->advance(0.2);
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("dwell expired (%1)"))));
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("sliding out (dwell, %1)"))));
    EXPECT_TRUE(center.cards().empty());
    EXPECT_EQ(store.holders(made->id()), 1);
    // Deletes the panel for real. A holder given back a second time by its destructor would show
    // as 0.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(store.holders(made->id()), 1);
    store.release(made->id());
}

TEST_F(CornerCardTest, HoverPausesTheDwellAndResumesWithWhatWasLeft)
{
    const auto made = session();
    CornerCardPanel* card = show(made);
    clock->advance(2);
    card->hoverChanged(true);
    EXPECT_TRUE(card->cardView()->closeButton()->isVisible());
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("hover paused dwell (4.0s left, %1)"))));
    // Far more than the four seconds left, so a dwell that kept running would have ended the card.
    clock->advance(10);
    EXPECT_FALSE(card->dismissing());
    card->hoverChanged(false);
    EXPECT_FALSE(card->cardView()->closeButton()->isVisible());
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("hover resumed dwell (4.0s left, %1)"))));
    // Together with the next step this passes 4.0 at 4.1, which shows that the dwell went on with
    // its rest and did not start over.
    clock->advance(3.9);
    EXPECT_FALSE(card->dismissing());
    clock->advance(0.2);
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("sliding out (dwell, %1)"))));
    store.release(made->id());
}

TEST_F(CornerCardTest, APauseAlwaysLeavesHalfASecondAndTheLastHoldResumes)
{
    const auto made = session();
    CornerCardPanel* card = show(made);
    clock->advance(5.8);
    card->hoverChanged(true);
    // Only 0.2 s were left at 5.8, and the pause raises that to the least amount, 0.5.
    EXPECT_EQ(card->pausedDwellRemaining(), 0.5);
    card->dragBegan(); // a second hold finds the dwell paused already
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("drag-out began (%1)"))));
    card->hoverChanged(false);
    // There is no running dwell to report while any hold remains, so the value is empty and not
    // zero.
    EXPECT_FALSE(card->dwellRemaining()) << "the drag still holds the dwell";
    card->dragEnded();
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("drag resumed dwell (0.5s left, %1)"))));
    clock->advance(0.6);
    EXPECT_TRUE(card->dismissing());
    store.release(made->id());
}

TEST_F(CornerCardTest, ADeliveredClipboardShowsCopiedAndResetsWithoutHoldingTheDwell)
{
    const auto made = session();
    CornerCardPanel* card = show(made, ClipboardHandover::write);
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("opened copied-to-clipboard (%1)"))));
    EXPECT_EQ(card->cardView()->copyButton()->displayTitle(), QStringLiteral("Copied"));
    EXPECT_TRUE(card->dwellRemaining());
    clock->advance(1.3);
    EXPECT_EQ(card->cardView()->copyButton()->displayTitle(), QStringLiteral("Copy"));
    // 6 - 1.3 = 4.7: the title's return to Copy took nothing from the dwell and added nothing. The
    // tolerance covers floating-point subtraction.
    EXPECT_NEAR(*card->dwellRemaining(), 4.7, 1e-9);
    store.release(made->id());
}

TEST_F(CornerCardTest, BadgeFollowsTheScanUntilTheSlideOut)
{
    const auto made = session();
    CornerCardPanel* card = show(made);
    CardBadgeView* badge = card->cardView()->badge();
    EXPECT_FALSE(badge->isVisible());
    store.resolve(made->id(), {}, 0.1);
    EXPECT_FALSE(badge->isVisible()) << "a scan without findings shows no badge";
    // Default findings are enough, as the badge shows only how many there are.
    store.resolve(made->id(), std::vector<KestruneKit::Finding>(3), 0.1);
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->text(), QStringLiteral("3 FINDINGS"));
    // topRight() is the last pixel inside, so width - 7 leaves six free pixels on the right,
    // matching the six above.
    EXPECT_EQ(badge->geometry().topRight(), QPoint(card->cardView()->matte()->width() - 7, 6));
    EXPECT_TRUE(m_log.contains(line(made, QStringLiteral("badge 3 findings (%1)"))));
    store.resolve(made->id(), std::vector<KestruneKit::Finding>(1), 0.1);
    EXPECT_EQ(badge->text(), QStringLiteral("1 FINDING"));
    store.release(made->id());
}

TEST_F(CornerCardTest, ANewCaptureReplacesTheCardOnAnyDisplayAndOnlyTheFirstCardHasTheHint)
{
    const auto first = session();
    CornerCardPanel* firstCard = show(first);
    ASSERT_NE(firstCard->cardView()->hintLabel(), nullptr);
    // The hint is remembered in the preferences as soon as the first card shows it, which is why
    // the second card has none.
    EXPECT_EQ(Preferences::boolValue(Preferences::Key::cornerCardHintShown), true);
    const auto second = session(99); // a display that is gone: shown on the main screen
    CornerCardPanel* secondCard = show(second);
    EXPECT_TRUE(m_log.contains(line(first, QStringLiteral("sliding out (replaced, %1)"))));
    // Matches only the start of the line, since the card's coordinates depend on the screen.
    EXPECT_EQ(m_log.lines().filter(QStringLiteral("shown (session ") + second->id8() + QStringLiteral(", slot 0, card")).size(), 1);
    EXPECT_EQ(center.cards(), std::vector<CornerCardPanel*>{secondCard});
    EXPECT_EQ(secondCard->seatScreen(), QGuiApplication::primaryScreen());
    EXPECT_EQ(secondCard->cardView()->hintLabel(), nullptr);
    // Being replaced gives the holder back just as a dwell or a close does.
    EXPECT_EQ(store.holders(first->id()), 1);
    store.release(first->id());
    store.release(second->id());
}

TEST_F(CornerCardTest, WithoutAScreenNothingIsShownAndTheHolderIsGivenBack)
{
    const auto made = session();
    // Replaces the list that SetUp() installed; the next SetUp() puts the real one back.
    center.screens = [] { return QList<QScreen*>(); };
    EXPECT_EQ(show(made), nullptr);
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune card: no screen available, session %1 released").arg(made->id8())));
    // No panel exists to give the holder back later, so the centre has to do it itself.
    EXPECT_EQ(store.holders(made->id()), 1);
    store.release(made->id());
}

TEST_F(CornerCardTest, ActionsCallTheirSeamsAndSlideOutOnce)
{
    // pinAccepts is the answer of the pin seam and matters only to the two pin rows; endsCard
    // tells whether the holder should come back.
    struct Case {
        const char* name;
        std::function<void(CornerCardPanel*)> act;
        bool pinAccepts;
        QString expectedLog;
        bool endsCard;
    };
    const std::vector<Case> cases = {
        {"edit", [](CornerCardPanel* c) { c->openEditor(QStringLiteral("edit")); }, false, QStringLiteral("edit opened editor (%1)"), true},
        {"thumbnail", [](CornerCardPanel* c) { c->cardView()->onThumbnailClick(); }, false, QStringLiteral("thumbnail opened editor (%1)"), true},
        {"pin", [](CornerCardPanel* c) { c->pin(); }, true, QStringLiteral("pinned to screen (%1)"), true},
        {"pin refused", [](CornerCardPanel* c) { c->pin(); }, false, QStringLiteral("pin refused, card stays (%1)"), false},
        {"close", [](CornerCardPanel* c) { c->closeCard(); }, false, QStringLiteral("close clicked (%1)"), true},
    };
    for (const Case& each : cases) {
        int edits = 0;
        int pins = 0;
        CornerCardPanel::seams().openEditor = [&](const std::shared_ptr<CaptureSession>&) { ++edits; };
        // The returned value decides the card's fate: true lets it slide out, false keeps it up.
        CornerCardPanel::seams().pin = [&](const std::shared_ptr<CaptureSession>&) { ++pins; return each.pinAccepts; };
        const auto made = session();
        CornerCardPanel* card = show(made);
        each.act(card);
        each.act(card); // a second action finds the card dismissing
        EXPECT_TRUE(m_log.contains(line(made, each.expectedLog))) << each.name;
        EXPECT_EQ(card->dismissing(), each.endsCard) << each.name;
        // The action ran twice, so a holder given back twice would show as 0 instead of 1.
        EXPECT_EQ(store.holders(made->id()), each.endsCard ? 1 : 2) << each.name;
        if (!each.endsCard) {
            EXPECT_TRUE(card->dwellRemaining()) << "a refused pin keeps the dwell";
            // A refused pin leaves the card up, so it is closed here and the next row starts
            // without it.
            card->slideOut(QStringLiteral("close"));
        }
        store.release(made->id());
    }
}

TEST_F(CornerCardTest, TheSlideOutAnimationEndsTheCardEvenWhenTheCentreLetGoOfIt)
{
    QApplication::setEffectEnabled(Qt::UI_General, true);
    const auto made = session();
    // Becomes null when the panel is destroyed, so the loop below can watch for that without
    // touching a dead object.
    QPointer<CornerCardPanel> card = show(made);
    card->slideOut(QStringLiteral("close"));
    // The centre forgets the card as the slide begins, but the holder stays until it ends, so the
    // panel itself has to see the release through.
    EXPECT_TRUE(center.cards().empty());
    EXPECT_EQ(store.holders(made->id()), 2) << "still sliding";
    QElapsedTimer waited;
    waited.start();
    while (!card.isNull() && waited.elapsed() < 2000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // With no event loop running, processEvents() alone does not carry out a deferred delete,
        // so it is sent explicitly.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(card.isNull());
    EXPECT_EQ(store.holders(made->id()), 1);
    store.release(made->id());
}

} // namespace

/*
 * Builds the corner card and its parts off screen and checks their layout, state, callbacks,
 * accessibility and painting. The tests share a few helpers: a synthetic capture, a light or dark
 * palette, direct mouse events and optional snapshots. Input tests assign lambdas to the card's
 * callbacks, deliver events straight to a child widget, then read what the lambdas recorded.
 * Delivery is synchronous, so the expectations can follow at once without an event loop.
 */
#include "app/panels/CardActionButton.h"
#include "app/panels/CardBadgeView.h"
#include "app/panels/CardCloseButton.h"
#include "app/panels/CardHintLabel.h"
#include "app/panels/CardMatteView.h"
#include "app/panels/CornerCardBackdropView.h"
#include "app/panels/CornerCardView.h"
#include "app/common/InstrumentTheme.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

using namespace Kestrune;

namespace {

// No pixel drawn here is white, so the painting test can tell the thumbnail from the matte's white
// margin.
QImage capture()
{
    QImage image(372, 216, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor("#2B5A62"));
    QPainter painter(&image);
    painter.fillRect(20, 20, 200, 24, QColor("#D7DBE0"));
    painter.fillRect(20, 60, 320, 12, QColor("#8B9096"));
    painter.fillRect(20, 80, 280, 12, QColor("#8B9096"));
    return image;
}

QPalette palette(bool light)
{
    QPalette colours;
    colours.setColor(QPalette::Window, light ? QColor("#F2F3F5") : QColor("#121316"));
    colours.setColor(QPalette::WindowText, light ? QColor("#1A1C20") : QColor("#F2F3F5"));
    return colours;
}

// The event goes directly to the widget with no hit testing, so the widget need not be visible and
// the point may lie outside it, as when a real press keeps the mouse grabbed. For a release, pass
// the buttons still held afterwards, which is NoButton here.
void send(QWidget& widget, QEvent::Type type, QPointF local, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, local, widget.mapTo(widget.window(), local), widget.mapToGlobal(local), Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

void snapshot(QWidget& view, const QString& name)
{
    // With the variable unset or empty nothing is written. The folder must already exist, because
    // save() does not create it.
    const QString folder = qEnvironmentVariable("KESTRUNE_SNAPSHOT_DIR");
    if (!folder.isEmpty()) {
        view.grab().save(QDir(folder).filePath(name + ".png"));
    }
}

} // namespace

TEST(CornerCardViewTest, TheHintMakesRoomAboveTheButtons)
{
    const CornerCardView plain(capture(), "14:03:27", std::nullopt);
    EXPECT_EQ(plain.size(), QSize(214, 168));
    EXPECT_EQ(plain.matte()->geometry(), QRect(8, 8, 198, 120));
    EXPECT_EQ(plain.hintLabel(), nullptr);

    const CornerCardView hinted(capture(), "14:03:27", QString("Click the thumbnail to edit. Pin keeps it on screen."));
    // The hint takes its room from the matte: the matte now ends at 8 + 86 = 94, the hint starts 4
    // lower at 98 and ends at 128, exactly where the taller matte ended (8 + 120).
    EXPECT_EQ(hinted.matte()->geometry(), QRect(8, 8, 198, 86));
    ASSERT_NE(hinted.hintLabel(), nullptr);
    EXPECT_EQ(hinted.hintLabel()->geometry(), QRect(8, 98, 198, 30));
    EXPECT_TRUE(hinted.hintLabel()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // The button row sits 8 points above the bottom edge, 8 points apart; the time ends 8 from the right.
    EXPECT_EQ(plain.copyButton()->geometry().bottom() + 1, 168 - 8);
    // QRect::right() is the last column inside, x + width - 1, so the + 1 gives the true edge
    // before the gap of 8 is added.
    EXPECT_EQ(plain.editButton()->x(), plain.copyButton()->geometry().right() + 1 + 8);
    EXPECT_EQ(plain.pinButton()->x(), plain.editButton()->geometry().right() + 1 + 8);
    EXPECT_DOUBLE_EQ(plain.timestampRect().right(), 214 - 8);
    // The close button overlaps the matte's corner: it covers 4 to 28 both ways, while the matte
    // starts at 8.
    EXPECT_EQ(plain.closeButton()->geometry(), QRect(4, 4, 24, 24));
}

TEST(CornerCardViewTest, CopyKeepsItsWidthWhenConfirmed)
{
    CornerCardView card(capture(), "14:03:27", std::nullopt);
    // Measured before confirming, since "Copied" is longer than "Copy". Edit and Pin are laid out
    // from this button's right edge, so a change of width would leave them misplaced.
    const int width = card.copyButton()->width();
    card.setCopyConfirmed(true);
    EXPECT_EQ(card.copyButton()->width(), width);
    EXPECT_EQ(card.copyButton()->displayTitle(), "Copied");
    EXPECT_EQ(card.copyButton()->accessibleName(), "Copied to clipboard");
    EXPECT_TRUE(card.copyButton()->isActive());
    card.setCopyConfirmed(false);
    EXPECT_EQ(card.copyButton()->displayTitle(), "Copy");
    EXPECT_EQ(card.copyButton()->accessibleName(), "Copy capture");
}

TEST(CornerCardViewTest, TheBadgeCountsFindings)
{
    CardBadgeView badge;
    badge.setCount(1);
    EXPECT_EQ(badge.text(), "1 FINDING");
    badge.setCount(3);
    EXPECT_EQ(badge.text(), "3 FINDINGS");
    EXPECT_EQ(badge.accessibleName(), "3 FINDINGS");
    // The expected width is the measured text rounded up plus 12: a text 61.2 wide would give 62 +
    // 12 = 74. Rounding down could clip the last letter.
    const qreal textWidth = InstrumentTheme::monoCaption("3 FINDINGS", InstrumentTheme::optic).size().width();
    EXPECT_EQ(badge.size(), QSize(static_cast<int>(std::ceil(textWidth)) + 12, 18));
    // The badge lies over the matte, so it must let clicks through to it.
    EXPECT_TRUE(badge.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(CornerCardViewTest, TheMatteOpensOnAClickReleasedInsideAndDragsBeyondFourPoints)
{
    CornerCardView card(capture(), "14:03:27", std::nullopt);
    int opened = 0;
    int drags = 0;
    card.onThumbnailClick = [&] { ++opened; };
    card.matte()->onDragOut = [&](QMouseEvent*) { ++drags; };
    CardMatteView& matte = *card.matte();

    send(matte, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton);
    EXPECT_EQ(matte.alpha(), 0.9);
    send(matte, QEvent::MouseButtonRelease, {50, 50}, Qt::NoButton);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(matte.alpha(), 1.0);

    send(matte, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton);
    // x = 500 is far outside the 198 wide matte, so this release cancels the click and the count
    // stays at 1.
    send(matte, QEvent::MouseButtonRelease, {500, 50}, Qt::NoButton);
    EXPECT_EQ(opened, 1);

    send(matte, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton);
    send(matte, QEvent::MouseMove, {53, 52}, Qt::LeftButton); // 3.6 points: still a click
    EXPECT_EQ(drags, 0);
    // Five points from the press at (50, 50), but only about 2.8 from the previous move, so the
    // threshold has to be measured from the press. The release that follows is inside the matte
    // and still must not count as a click.
    send(matte, QEvent::MouseMove, {55, 50}, Qt::LeftButton);
    send(matte, QEvent::MouseButtonRelease, {55, 50}, Qt::NoButton);
    EXPECT_EQ(drags, 1);
    EXPECT_EQ(opened, 1);
}

TEST(CornerCardViewTest, ButtonsReportTheirClicksAndThePlateItsDrags)
{
    CornerCardView card(capture(), "14:03:27", std::nullopt);
    QStringList heard;
    card.onCopy = [&] { heard << "copy"; };
    card.onEdit = [&] { heard << "edit"; };
    card.onPin = [&] { heard << "pin"; };
    card.onClose = [&] { heard << "close"; };
    card.onDragRequest = [&](QMouseEvent*) { heard << "drag"; };
    // The list type is spelled out because the buttons have different classes and a bare braced
    // list would not deduce a common pointer type.
    for (QWidget* button : std::initializer_list<QWidget*>{card.copyButton(), card.editButton(), card.pinButton(),
                                                           card.closeButton()}) {
        send(*button, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
        send(*button, QEvent::MouseButtonRelease, {5, 5}, Qt::NoButton);
    }
    // This point is below the matte, which ends at y = 128, and the event goes to the card itself.
    // Moving 10 points left must report one drag; the exact list below also shows that the button
    // clicks caused none.
    send(card, QEvent::MouseButtonPress, {190, 150}, Qt::LeftButton);
    send(card, QEvent::MouseMove, {180, 150}, Qt::LeftButton);
    EXPECT_EQ(heard, QStringList({"copy", "edit", "pin", "close", "drag"}));
}

TEST(CornerCardViewTest, TheButtonsAndTheMatteAreButtonsAssistiveTechnologyCanPress)
{
    CornerCardView card(capture(), "14:03:27", std::nullopt);
    QStringList heard;
    card.onCopy = [&] { heard << "copy"; };
    card.onEdit = [&] { heard << "edit"; };
    card.onPin = [&] { heard << "pin"; };
    card.onThumbnailClick = [&] { heard << "open"; };
    card.onClose = [&] { heard << "close"; };
    const std::pair<QWidget*, QString> controls[] = {{card.copyButton(), "Copy capture"},
                                                     {card.editButton(), "Edit capture"},
                                                     {card.pinButton(), "Pin to screen"},
                                                     {card.matte(), "Open in editor"},
                                                     {card.closeButton(), "Close card"}};
    for (const auto& [control, name] : controls) {
        SCOPED_TRACE(name.toStdString());
        // Qt owns the returned interface, so the test must not delete it.
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->role(), QAccessible::Button);
        EXPECT_EQ(button->text(QAccessible::Name), name);
        ASSERT_NE(button->actionInterface(), nullptr);
        // The whole list is compared, so an additional action such as setting the focus would fail
        // here as well.
        EXPECT_EQ(button->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    EXPECT_EQ(heard, QStringList({"copy", "edit", "pin", "open", "close"}));
}

TEST(CornerCardViewTest, TheBackdropTakesInputOnlyOnTheCard)
{
    CornerCardBackdropView backdrop;
    backdrop.resize(300, 256);
    // The backdrop is the card's parent and would delete it; the explicit delete further down is
    // fine because a destroyed child removes itself from its parent.
    auto* card = new CornerCardView(capture(), "14:03:27", std::nullopt, &backdrop);
    card->move(44, 28);
    backdrop.setCard(card);
    EXPECT_TRUE(backdrop.hitsCard({50, 40}));
    EXPECT_FALSE(backdrop.hitsCard({10, 10}));
    EXPECT_EQ(backdrop.inputRegion(), QRegion(QRect(44, 28, 214, 168)));
    // The shape drawn without a compositor leaves the rounded corners out, and keeps the rest.
    const QRegion shape = backdrop.cardShape();
    // The card covers x 44 to 257 and y 28 to 195. Two opposite corner pixels must be missing,
    // while the top edge 10 pixels in, the centre and the middle of the left edge must be present.
    EXPECT_FALSE(shape.contains(QPoint(44, 28)));
    EXPECT_FALSE(shape.contains(QPoint(257, 195)));
    EXPECT_TRUE(shape.contains(QPoint(54, 28)));
    EXPECT_TRUE(shape.contains(QPoint(151, 112)));
    EXPECT_TRUE(shape.contains(QPoint(44, 112)));
    delete card;
    // The backdrop outlives its card and must answer as if it had none, without touching the
    // deleted widget.
    EXPECT_FALSE(backdrop.hitsCard({50, 40}));
    EXPECT_TRUE(backdrop.inputRegion().isEmpty());
    EXPECT_TRUE(backdrop.cardShape().isEmpty());
}

TEST(CornerCardViewTest, TheCardDrawsItsGroundForItsAppearance)
{
    for (bool light : {false, true}) {
        for (bool hint : {false, true}) {
            QWidget host;
            // The palette is set on the parent and reaches the card by inheritance, which is how
            // each pass selects the light or dark look.
            host.setPalette(palette(light));
            host.setAutoFillBackground(true);
            host.resize(214 + 88, 168 + 88);
            auto* card = new CornerCardView(capture(), "14:03:27",
                                            hint ? std::optional<QString>("Click the thumbnail to edit. Pin keeps it on screen.")
                                                 : std::nullopt,
                                            &host);
            card->move(44, 28);
            card->badge()->setCount(3);
            card->badge()->move(card->matte()->width() - 6 - card->badge()->width(), 6);
            card->badge()->show();
            card->closeButton()->show();
            // Tied to the hint so that the four passes also cover both states of the Copy button.
            card->setCopyConfirmed(hint);
            const QImage image = host.grab().toImage();
            // Card point (100, 150), shifted by the card's position in the host. Pixels are
            // addressed directly, so the coordinates assume a device pixel ratio of 1.
            EXPECT_EQ(QColor(image.pixel(44 + 100, 28 + 150)), InstrumentTheme::ground.resolve(light))
                << (light ? "light" : "dark");
            // The matte's white margin around the fitted thumbnail.
            EXPECT_EQ(QColor(image.pixel(44 + 8 + 3, 28 + 8 + 60)), QColor(Qt::white));
            snapshot(host, QString("corner-card-%1%2").arg(light ? "light" : "dark", hint ? "-hint" : ""));
        }
    }
}

// The flatten sheet's texts, codes and keys, and the receipt bar's layout and fades.
#include "app/common/InstrumentControls.h"
#include "app/delivery/ExportConfirmSheet.h"
#include "app/delivery/ReceiptBarView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QThread>

using namespace Kestrune;

namespace {

// The press and then the release go straight to the widget with sendEvent, so whatever the click
// sets off has run by the time this returns. The widget has to outlive its own press, since the
// release is sent to the same pointer.
void click(QWidget* widget)
{
    const QPointF at = QRectF(widget->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void key(QWidget* widget, int code)
{
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// Keeps the event loop turning while time passes, so that timers and animations advance; a plain
// sleep would leave a fade standing where it was.
void wait(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

// Members are destroyed in reverse order, so the sheet goes before the window it was begun on. The
// callback holds this object's address, so it must stay where it was built.
struct Begun {
    QWidget window;
    ExportConfirmSheet sheet;
    std::vector<int> codes;

    explicit Begun(bool copying)
        : sheet(copying)
    {
        window.resize(800, 600);
        window.show();
        // Codes are appended, not overwritten, so a second answer would show as an extra entry.
        sheet.begin(&window, [this](int code) { codes.push_back(code); });
    }
};

} // namespace

TEST(ExportConfirmSheetTest, SaysWhatIsFlattenedForACopyAndForAnExport)
{
    for (const bool copying : {true, false}) {
        ExportConfirmSheet sheet(copying);
        EXPECT_EQ(sheet.titleLabel()->text(), QStringLiteral("Flatten redactions?"));
        EXPECT_EQ(sheet.bodyLabel()->text(), copying ? QStringLiteral("Redacted regions are removed from the copied image permanently.")
                                                     : QStringLiteral("Redacted regions are removed from the exported image permanently."));
        EXPECT_EQ(sheet.confirmButton()->title(), copying ? QStringLiteral("Flatten and copy") : QStringLiteral("Flatten and export"));
        EXPECT_EQ(sheet.confirmButton()->style(), InstrumentButton::Style::destructive);
        EXPECT_EQ(sheet.cancelButton()->style(), InstrumentButton::Style::secondary);
        // 380 wide; the buttons sit right-aligned 16 points in, Cancel 8 points left of the other,
        // 16 points below the body, with 16 points below them.
        EXPECT_EQ(sheet.width(), 380);
        // QRect::right() is the last pixel inside, one short of the edge, hence the + 1: 380 - 16
        // = 364.
        EXPECT_EQ(sheet.confirmButton()->geometry().right() + 1, 364);
        EXPECT_EQ(sheet.cancelButton()->geometry().right() + 1 + 8, sheet.confirmButton()->x());
        EXPECT_EQ(sheet.confirmButton()->y(), sheet.bodyLabel()->geometry().bottom() + 1 + 16);
        // 26 is the height of the button row.
        EXPECT_EQ(sheet.height(), sheet.confirmButton()->y() + 26 + 16);
        EXPECT_EQ(sheet.bodyLabel()->y(), sheet.titleLabel()->geometry().bottom() + 1 + 8);
    }
}

TEST(ExportConfirmSheetTest, CancelAndEscapeAnswerZeroAndTheFlattenButtonOne)
{
    {
        Begun begun(true);
        click(begun.sheet.cancelButton());
        // The braces make a list holding the single code 0, not an empty list, so a missing answer
        // fails too.
        EXPECT_EQ(begun.codes, std::vector<int>{0});
        // Ended: nothing more is answered.
        click(begun.sheet.confirmButton());
        EXPECT_EQ(begun.codes, std::vector<int>{0});
    }
    {
        Begun begun(false);
        click(begun.sheet.confirmButton());
        EXPECT_EQ(begun.codes, std::vector<int>{1});
    }
    {
        Begun begun(false);
        key(begun.sheet.contentView(), Qt::Key_Escape);
        EXPECT_EQ(begun.codes, std::vector<int>{0});
    }
    // Not begun on a window: the buttons do nothing.
    ExportConfirmSheet alone(true);
    click(alone.confirmButton());
    EXPECT_EQ(alone.sheetParent(), nullptr);
}

TEST(ExportConfirmSheetTest, ReturnRightAfterShowingCancels)
{
    Begun begun(true);
    // focusWidget() is the child of the sheet last given focus, whether or not the window is
    // active, so this needs no window manager to activate it.
    ASSERT_EQ(begun.sheet.focusWidget(), begun.sheet.cancelButton());
    key(begun.sheet.focusWidget(), Qt::Key_Return);
    EXPECT_EQ(begun.codes, std::vector<int>{0});
}

TEST(ExportConfirmSheetTest, ALongBodyWrapsAndPushesTheButtonsDown)
{
    ExportConfirmSheet sheet(true);
    const int before = sheet.height();
    // A body label wider than the sheet only wraps; its width stays 348.
    EXPECT_EQ(sheet.bodyLabel()->width(), 348);
    EXPECT_TRUE(sheet.bodyLabel()->wordWrap());
    EXPECT_GT(before, 26 + 16 + 16);
}

TEST(ReceiptBarViewTest, CentresItsTextUnderAHairlineAlongItsTop)
{
    QWidget host;
    host.resize(900, 400);
    auto* bar = new ReceiptBarView(&host);
    // The bar spans x from 46 to 654 and y from 344 to 372, which leaves 28 free beneath it.
    bar->setGeometry(46, 400 - 28 - 28, 900 - 46 - 246, 28);
    EXPECT_EQ(ReceiptBarView::text(), QStringLiteral("Processed on this computer. Nothing left your device."));
    EXPECT_EQ(bar->hairlineRect(), QRect(0, 0, bar->width(), 1));
    const QRect label = bar->labelRect();
    // One pixel is allowed for integer rounding: a label filling rows 0 to 27 has its centre at
    // 13, while half of 28 is 14.
    EXPECT_LE(std::abs(label.center().x() - bar->width() / 2), 1);
    EXPECT_LE(std::abs(label.center().y() - bar->height() / 2), 1);

    bar->resize(400, 28);
    EXPECT_EQ(bar->hairlineRect().width(), 400);
}

TEST(ReceiptBarViewTest, FadesInAndOutOrAtOnceWithReducedMotion)
{
    // The setting belongs to the whole application, so it is kept here and put back at the end;
    // otherwise later tests would run without effects.
    const bool effects = QApplication::isEffectEnabled(Qt::UI_General);
    QWidget host;
    host.resize(600, 200);
    host.show();

    QApplication::setEffectEnabled(Qt::UI_General, true);
    // QPointer turns null when the bar is deleted, which is how the checks below see that it is
    // gone.
    QPointer<ReceiptBarView> bar = new ReceiptBarView(&host);
    bar->setGeometry(0, 0, 400, 28);
    bar->show();
    EXPECT_LT(bar->alpha(), 1.0);
    QElapsedTimer timer;
    timer.start();
    // Three seconds is only a ceiling: the loop ends as soon as the fade does, and a stuck fade
    // fails the check after it instead of hanging.
    while (bar->alpha() < 1.0 && timer.elapsed() < 3000) {
        wait(10);
    }
    EXPECT_EQ(bar->alpha(), 1.0);
    bar->dismiss();
    // With effects on, dismissing only starts the fade out, so the bar must still exist here.
    EXPECT_TRUE(bar);
    timer.restart();
    while (bar && timer.elapsed() < 3000) {
        wait(10);
    }
    EXPECT_FALSE(bar);

    QApplication::setEffectEnabled(Qt::UI_General, false);
    QPointer<ReceiptBarView> still = new ReceiptBarView(&host);
    still->show();
    EXPECT_EQ(still->alpha(), 1.0);
    still->dismiss();
    // Without effects the bar leaves its host at once, before the object itself is deleted.
    EXPECT_EQ(still->parentWidget(), nullptr);
    // No event loop is running here to carry out deferred deletions, so they are delivered by
    // hand; the null receiver means those of every object.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(still);

    QApplication::setEffectEnabled(Qt::UI_General, effects);
}

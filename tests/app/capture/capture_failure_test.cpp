/*
 * Pins down the exact wording of the failure texts and the way an alert waits. The first three
 * tests build texts from reasons, places, sizes and flags and compare them character for
 * character, so a change of wording has to be made here too. The last one puts up a real message
 * box through report() and answers it from a timer, because report() returns only once the box is
 * closed.
 */
#include "app/capture/CaptureFailure.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

using Kestrune::CaptureFailure;
using KestruneKit::ExportEncoder::Container;

TEST(CaptureFailureTest, DeliveryFallbacksNameTheFormatAndTheScale)
{
    // The two arguments are independent: the format that was given up, if there was one, and
    // whether the 1x scale was given up. With neither there is nothing to tell, so the result is
    // empty rather than a blank text.
    EXPECT_FALSE(CaptureFailure::deliveryFallback(std::nullopt, false).has_value());
    EXPECT_EQ(CaptureFailure::deliveryFallback(std::nullopt, true),
              (CaptureFailure{"The capture was saved at screen resolution",
                              "Kestrune could not write it at 1x, so it was saved at screen resolution in the same "
                              "folder. Choose another size in Settings."}));
    EXPECT_EQ(CaptureFailure::deliveryFallback(Container::webp, false),
              (CaptureFailure{"The capture was saved as a PNG",
                              "Kestrune could not write it in the WebP format, so it was saved as a PNG in the same "
                              "folder. Choose another format in Settings."}));
    EXPECT_EQ(CaptureFailure::deliveryFallback(Container::heic, true),
              (CaptureFailure{"The capture was saved as a PNG at screen resolution",
                              "Kestrune could not write it in the HEIC format at 1x, so it was saved as a PNG at "
                              "screen resolution in the same folder. Choose another format or size in Settings."}));
}

TEST(CaptureFailureTest, ReasonsStartUpperCaseAndEndInAFullStop)
{
    EXPECT_EQ(CaptureFailure::recordingFinishedDetail("the disk is full", "/home/u/a.mov"),
              "The disk is full. The recording itself is finished and is at /home/u/a.mov.");
    // The first letter is not ASCII: it takes two bytes in UTF-8, so upper-casing has to work on
    // characters, not on bytes.
    EXPECT_EQ(CaptureFailure::recordingTruncatedDetail("écriture refusée", "/m.mov"),
              "Écriture refusée. What was recorded is at /m.mov and plays up to its last completed second.");
    EXPECT_EQ(CaptureFailure::recordingEndedEarly("the stream stopped", "in Movies").detail,
              "The stream stopped. What was recorded up to that point is saved in Movies.");
    EXPECT_EQ(CaptureFailure::recordingSavedToDesktop("permission denied", "Movies").detail,
              "Kestrune could not write it to Movies. Permission denied.");
    // An empty reason has no first letter to raise but still gets its full stop, so the detail
    // begins with it.
    EXPECT_EQ(CaptureFailure::gifNotMade("", "in Movies").detail, ". The recording is saved as a movie in Movies.");
    EXPECT_EQ(CaptureFailure::soundNotMixed("no memory", "in Movies").detail,
              "No memory. The recording is saved in Movies with the microphone and the computer's audio on separate "
              "tracks. A video player plays both; a browser plays only the microphone.");
}

TEST(CaptureFailureTest, OtherSharedTexts)
{
    EXPECT_EQ(CaptureFailure::stitchedImageUnbuildable(1200, 40000).detail,
              "Could not build an image from the stitched capture of 1200x40000 pixels. Try again.");
    EXPECT_EQ(CaptureFailure::scansSkipped(false).title, "Some images were not checked");
    // With true the given reason leads the detail, and its own full stop is not doubled. With
    // false the reason is dropped and a fixed text takes its place.
    EXPECT_EQ(CaptureFailure::windowNotCaptured("The window is gone.", true).detail,
              "The window is gone. The window may have closed. Try again.");
    EXPECT_EQ(CaptureFailure::windowNotCaptured("ignored", false).detail,
              "Kestrune cannot read the screen of this display, so it cannot see it. Check that it runs in an X11 "
              "session, then try again.");
}

namespace {

// Counts the times the window it watches is blocked by a modal window.
class BlockWatch final : public QObject {
public:
    int blocked = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowBlocked) {
            ++blocked;
        }
        // Passes on the base class's answer, which lets the event through, so watching does not
        // change how the window behaves.
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// The caller of an alert waits for its answer, but the application's other windows (the tray
// icon's card above all) stay usable while it is up.
TEST(CaptureFailureTest, AnAlertWaitsForItsAnswerWithoutBlockingTheOtherWindows)
{
    QWidget other;
    other.resize(200, 100);
    other.show();
    BlockWatch watch;
    other.installEventFilter(&watch);
    bool answered = false;
    // Stays -1 if no alert is found, so the check for 0 below cannot pass by default.
    int blockedWhileUp = -1;
    // Looks for the alert from inside its wait, and answers it once it is up.
    QTimer answer;
    // Ticks inside the event loop that report() runs, and repeats because the box may not be
    // visible at the first tick.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(top); box != nullptr && box->isVisible() && !answered) {
                // Lets events still queued reach the watch before its count is read.
                QApplication::processEvents();
                blockedWhileUp = watch.blocked;
                answered = true;
                answer.stop();
                box->accept();
            }
        }
    });
    // Has to start before report(), which blocks this function until the timer answers.
    answer.start(10);
    CaptureFailure{QStringLiteral("Something failed"), QStringLiteral("Try again.")}.report();
    EXPECT_TRUE(answered) << "report returns once the alert is answered";
    EXPECT_EQ(blockedWhileUp, 0);
    // Also covers a block that arrived after the count was sampled, up to the closing of the
    // alert.
    EXPECT_EQ(watch.blocked, 0);
}

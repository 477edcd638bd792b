// The stage's zoom to fit, zoom steps and keyboard, offscreen. Key events carry the X key symbol
// as the native virtual key, as the xcb platform delivers them.
#include "app/editor/CanvasDragOut.h"
#include "app/editor/MagnifyingScrollArea.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cmath>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationLayer;
using KestruneKit::EditorDocument;
using K = KestruneKit::AnnotationKind;

namespace {

// One flat opaque colour is enough, because no test here reads pixels; only the width and height
// matter to the zoom and the key handling.
QImage capture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(40, 120, 200));
    return image;
}

// A window holding the stage, a push button and a line edit, as the editor window holds the stage
// beside its rail and toolbar.
struct Window {
    // The order matters: the window is laid out and shown before the document is set, and the
    // canvas takes the focus last. Presses therefore go to the canvas until a test moves the focus
    // to the button or the field.
    explicit Window(QSize imageSize = {600, 400}, double scale = 1)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        stage = new StageView(capture(imageSize.width(), imageSize.height()), scale);
        // The three child widgets are made without a parent; adding them to the layout hands them
        // to the window, which deletes them. The raw pointers below are valid as long as the
        // window is.
        button = new QPushButton(QStringLiteral("Tool"));
        field = new QLineEdit;
        layout->addWidget(button);
        layout->addWidget(field);
        layout->addWidget(stage, 1);
        window.resize(900, 700);
        // Showing creates the native window that press() fetches through windowHandle(); before
        // this the handle would be null.
        window.show();
        stage->canvas()->setDocument(EditorDocument(QSizeF(imageSize)));
        // The callback keeps this pointer, so a Window must stay where it was built; the tests
        // hold it as a local and never copy or move it.
        stage->onToolShortcut = [this](EditorTool tool) { shortcuts.push_back(tool); };
        stage->canvas()->setFocus();
    }

    // Sends a key press to the window, as the platform does; answers whether something took it.
    // nativeModifiers is the X event's modifier state (LockMask 0x2 for Caps Lock).
    bool press(int key, Qt::KeyboardModifiers modifiers, quint32 keysym, const QString& text = {},
               quint32 nativeModifiers = 0)
    {
        // The scan code stays 0; the key symbol goes in the native virtual key slot. The event is
        // sent to the native window and not to a widget, so the widget focus decides who receives
        // it, just as with a real key.
        QKeyEvent event(QEvent::KeyPress, key, modifiers, 0, keysym, nativeModifiers, text);
        // A new key event starts out accepted. Without clearing the flag, a press that nobody
        // handled could be reported as taken.
        event.setAccepted(false);
        QApplication::sendEvent(window.windowHandle(), &event);
        return event.isAccepted();
    }

    // Works on a copy of the document and sets it back. The added layer is an undo step that
    // travels with the copy, which is what lets the tests undo and redo it afterwards.
    void addMark()
    {
        EditorDocument document = stage->canvas()->document();
        document.add(AnnotationLayer(K::Box{QRectF(10, 10, 50, 50)}, AnnotationColor::red, 4));
        stage->canvas()->setDocument(document);
    }

    double magnification() const { return stage->scrollArea()->magnification(); }

    QWidget window;
    StageView* stage = nullptr;
    QPushButton* button = nullptr;
    QLineEdit* field = nullptr;
    std::vector<EditorTool> shortcuts;
};

} // namespace

TEST(StageZoomTest, FitUsesTheWidthNeverAboveNativeSizeNorBelowTheMinimum)
{
    struct Case {
        int imageWidth;
        double scale;
        int stageWidth;
    };
    // In order: a stage slightly too narrow for native size, one wider than the canvas, an image
    // so wide that the fit falls below the minimum, and a small image at scale 1 that must not be
    // enlarged.
    for (const Case c : {Case{2880, 2, 1440}, Case{2880, 2, 3000}, Case{200000, 1, 1000}, Case{400, 1, 1000}}) {
        SCOPED_TRACE(c.imageWidth);
        StageView stage(capture(c.imageWidth, 20), c.scale);
        stage.resize(c.stageWidth, 600);
        stage.show();
        stage.canvas()->setDocument(EditorDocument(QSizeF(c.imageWidth, 20)));
        // Both widths are read after the stage is shown and the document set, so they are the ones
        // the fit works with.
        const double clip = stage.scrollArea()->viewport()->width();
        const double canvas = stage.canvas()->canvasSize().width();
        stage.zoomToFit();
        // Native size is 1 / scale, so an image at scale 2 is capped at 0.5. For the 200000 wide
        // image, about 1000 / 200000 = 0.005 is raised to 0.02; for the 400 wide one, about 2.5 is
        // cut to 1.
        const double expected = std::max(0.02, std::min(1 / c.scale, clip / canvas));
        EXPECT_DOUBLE_EQ(stage.scrollArea()->magnification(), expected);
        // Guards the expected value itself: the width has to be the deciding limit here, a little
        // under native size, or this case would only repeat the cap.
        if (c.imageWidth == 2880 && c.stageWidth == 1440) {
            EXPECT_LT(expected, 0.5);
            EXPECT_GT(expected, 0.45);
        }
        // At 0.5 a viewport about 3000 wide spans about 6000 canvas units, more than the canvas
        // has, so the visible bounds reach past it on both sides.
        if (c.imageWidth == 2880 && c.stageWidth == 3000) {
            EXPECT_DOUBLE_EQ(expected, 0.5);
            // The narrower canvas sits in the middle.
            EXPECT_NEAR(stage.scrollArea()->bounds().center().x(), canvas / 2, 1e-6);
        }
        if (c.imageWidth == 200000) {
            EXPECT_DOUBLE_EQ(expected, 0.02);
        }
    }
}

TEST(StageZoomTest, FitWithoutAWidthChangesNothingAndAFitShowsTheTop)
{
    StageView stage(capture(600, 3000), 1);
    stage.canvas()->setDocument(EditorDocument(QSizeF(600, 3000)));
    stage.resize(0, 0);
    // The value 3 is above native size, so a fit could not produce it; finding it unchanged proves
    // that nothing was set.
    stage.scrollArea()->setMagnification(3);
    stage.zoomToFit();
    EXPECT_DOUBLE_EQ(stage.scrollArea()->magnification(), 3);

    stage.resize(800, 500);
    stage.show();
    // Anchoring far down the tall canvas scrolls away from the top. The assertion after it makes
    // sure the fit really has a distance to travel back.
    stage.scrollArea()->setMagnification(1, QPointF(300, 2000));
    ASSERT_GT(stage.scrollArea()->bounds().top(), 1000);
    stage.zoomToFit();
    EXPECT_DOUBLE_EQ(stage.scrollArea()->bounds().top(), 0);
}

TEST(StageZoomTest, StepsStopAtTheLimitsAndKeepTheMiddle)
{
    StageView stage(capture(600, 400), 1);
    stage.resize(800, 600);
    stage.show();
    stage.canvas()->setDocument(EditorDocument(QSizeF(600, 400)));
    // 12 times the square root of 2 is about 16.97, cut to 16. Below, 0.025 divided by it is about
    // 0.0177, raised to 0.02.
    stage.scrollArea()->setMagnification(12);
    stage.zoom(StageView::zoomInFactor);
    EXPECT_DOUBLE_EQ(stage.scrollArea()->magnification(), 16);
    stage.scrollArea()->setMagnification(0.025);
    stage.zoom(StageView::zoomOutFactor);
    EXPECT_DOUBLE_EQ(stage.scrollArea()->magnification(), 0.02);

    // At 4 the 800 wide viewport shows about 200 of the canvas units, and the anchor lies well
    // inside the canvas. The view can then keep its middle without being pushed back from an edge.
    stage.scrollArea()->setMagnification(4, QPointF(250, 150));
    const QPointF middle = stage.scrollArea()->bounds().center();
    stage.zoom(StageView::zoomInFactor);
    EXPECT_NEAR(stage.scrollArea()->magnification(), 4 * std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(stage.scrollArea()->bounds().center().x(), middle.x(), 1e-6);
    EXPECT_NEAR(stage.scrollArea()->bounds().center().y(), middle.y(), 1e-6);
}

TEST(StageZoomTest, APinchMagnifiesAroundTheFingersWithinTheLimits)
{
    StageView stage(capture(600, 400), 1);
    stage.resize(800, 600);
    stage.show();
    stage.canvas()->setDocument(EditorDocument(QSizeF(600, 400)));
    stage.scrollArea()->setMagnification(4, QPointF(300, 200));
    QWidget* viewport = stage.scrollArea()->viewport();
    const QPointF at(200, 150);
    // The canvas point under the fingers is recorded before the pinch; mapping it again afterwards
    // must give the same viewport position.
    const QPointF under = stage.canvas()->canvasTransform().inverted().map(at);
    // The gesture value is a relative change: the new magnification is the old one times 1 +
    // value. So 4 * 1.5 = 6, then 6 * 6 = 36 is cut to 16, and 0.03 * 0.1 = 0.003 is raised to
    // 0.02.
    const auto pinch = [&](double value) {
        QNativeGestureEvent event(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, at, at,
                                  viewport->mapToGlobal(at), value, QPointF(), 0);
        QApplication::sendEvent(viewport, &event);
    };
    pinch(0.5);
    EXPECT_DOUBLE_EQ(stage.scrollArea()->magnification(), 6);
    const QPointF after = stage.canvas()->canvasTransform().map(under);
    EXPECT_NEAR(after.x(), at.x(), 1e-6);
    EXPECT_NEAR(after.y(), at.y(), 1e-6);
    pinch(5);
    EXPECT_DOUBLE_EQ(stage.scrollArea()->magnification(), 16);
    stage.scrollArea()->setMagnification(0.03);
    pinch(-0.9);
    EXPECT_DOUBLE_EQ(stage.scrollArea()->magnification(), 0.02);
}

TEST(StageKeysTest, CtrlZoomKeysCompareTheTypedCharacter)
{
    Window w;
    w.stage->scrollArea()->setMagnification(1);
    EXPECT_TRUE(w.press(Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier, XKB_KEY_plus));
    EXPECT_NEAR(w.magnification(), std::sqrt(2.0), 1e-12);
    EXPECT_TRUE(w.press(Qt::Key_Underscore, Qt::ControlModifier | Qt::ShiftModifier, XKB_KEY_underscore));
    EXPECT_NEAR(w.magnification(), 1, 1e-12);
    // A layout where Shift+= is not a Qt plus key: the typed character still decides.
    EXPECT_TRUE(w.press(Qt::Key_Equal, Qt::ControlModifier, XKB_KEY_equal));
    EXPECT_NEAR(w.magnification(), std::sqrt(2.0), 1e-12);
    EXPECT_TRUE(w.press(Qt::Key_0, Qt::ControlModifier, XKB_KEY_0));
    // The image has scale 1, so native size is 1.0; the lower limit is left out because this
    // canvas is nowhere near small enough a fit to need it.
    const double fit = std::min(1.0, w.stage->scrollArea()->viewport()->width() / w.stage->canvas()->canvasSize().width());
    EXPECT_DOUBLE_EQ(w.magnification(), fit);
    // Alt with Ctrl is no editor shortcut.
    EXPECT_FALSE(w.stage->performKeyEquivalent(
        std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Equal, Qt::ControlModifier | Qt::AltModifier, 0,
                                    XKB_KEY_equal, 0)
            .get()));
    EXPECT_DOUBLE_EQ(w.magnification(), fit);
}

TEST(StageKeysTest, CtrlZUndoesTheDocumentButNotWithAltNorWhileTyping)
{
    Window w;
    w.addMark();
    ASSERT_EQ(w.stage->canvas()->document().layers().size(), 1);

    QKeyEvent altZ(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier, 0, XKB_KEY_z, 0);
    // Called directly, so the answer is that of the stage's shortcut handling alone, whichever
    // widget has the focus.
    EXPECT_FALSE(w.stage->performKeyEquivalent(&altZ));
    EXPECT_EQ(w.stage->canvas()->document().layers().size(), 1);

    // While a text field has the keys, Ctrl+Z is the field's own undo.
    w.field->setFocus();
    // insert() counts as an edit in the line edit's own history, so the field has something to
    // undo.
    w.field->insert(QStringLiteral("Hi"));
    ASSERT_EQ(w.field->text(), QStringLiteral("Hi"));
    w.press(Qt::Key_Z, Qt::ControlModifier, XKB_KEY_z);
    EXPECT_EQ(w.field->text(), QString());
    EXPECT_EQ(w.stage->canvas()->document().layers().size(), 1);

    w.stage->canvas()->setFocus();
    EXPECT_TRUE(w.press(Qt::Key_Z, Qt::ControlModifier, XKB_KEY_z));
    EXPECT_TRUE(w.stage->canvas()->document().layers().empty());
    // With Shift held the keyboard reports the capital symbol, and the same key becomes redo: the
    // mark comes back.
    EXPECT_TRUE(w.press(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, XKB_KEY_Z));
    EXPECT_EQ(w.stage->canvas()->document().layers().size(), 1);
}

TEST(StageKeysTest, ToolLettersOnlyWithoutModifiersAndNotWhileTyping)
{
    Window w;
    // Same key, symbol and text as the Caps Lock press below; only the Shift modifier differs, and
    // that alone turns the shortcut off.
    EXPECT_FALSE(w.press(Qt::Key_B, Qt::ShiftModifier, XKB_KEY_B, QStringLiteral("B")));
    EXPECT_TRUE(w.shortcuts.empty());
    // Caps Lock is no modifier: the upper-case symbol still names the tool.
    EXPECT_TRUE(w.press(Qt::Key_B, Qt::NoModifier, XKB_KEY_B, QStringLiteral("B")));
    EXPECT_TRUE(w.press(Qt::Key_M, Qt::NoModifier, XKB_KEY_m, QStringLiteral("m")));
    // A letter without a tool is left unaccepted and adds nothing to the recorded list.
    EXPECT_FALSE(w.press(Qt::Key_Q, Qt::NoModifier, XKB_KEY_q, QStringLiteral("q")));
    EXPECT_EQ(w.shortcuts, (std::vector<EditorTool>{EditorTool::box, EditorTool::measure}));

    w.field->setFocus();
    w.press(Qt::Key_C, Qt::NoModifier, XKB_KEY_c, QStringLiteral("c"));
    EXPECT_EQ(w.field->text(), QStringLiteral("c"));
    EXPECT_EQ(w.shortcuts.size(), 2U);
}

TEST(StageKeysTest, ReturnConfirmsOnlyFromTheCanvas)
{
    Window w;
    int commits = 0;
    // The request is only counted here. Selecting the crop tool is enough to open the crop session
    // that Return confirms.
    w.stage->interaction()->onCropCommitRequested = [&] { ++commits; };
    w.stage->interaction()->setActiveTool(EditorTool::crop);
    ASSERT_TRUE(w.stage->interaction()->cropSession().has_value());

    w.button->setFocus();
    w.press(Qt::Key_Return, Qt::NoModifier, XKB_KEY_Return, QStringLiteral("\r"));
    EXPECT_EQ(commits, 0);

    w.stage->canvas()->setFocus();
    EXPECT_TRUE(w.press(Qt::Key_Return, Qt::NoModifier, XKB_KEY_Return, QStringLiteral("\r")));
    EXPECT_EQ(commits, 1);
}

TEST(StageKeysTest, EscapeCancelsAPendingDragOutOnlyThenReachesTheInteraction)
{
    Window w;
    w.stage->interaction()->setActiveTool(EditorTool::crop);
    w.stage->interaction()->commitCrop();
    // A session is open again before the drag begins, so an Escape that went past the drag-out
    // would have something to cancel; the check after the key press relies on this.
    w.stage->interaction()->beginCropSession();
    ASSERT_TRUE(w.stage->interaction()->cropSession().has_value());
    // The drag file is held back, so the drag-out waits for it; no real drag can run here.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    // The environment belongs to the whole process, so the value is kept and written back at the
    // end for the tests that follow.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // The semaphore starts at zero, so the encoding blocks in acquire() until the test releases
    // it. The hook holds its own share, which keeps the semaphore alive for as long as the hook
    // exists.
    const auto held = std::make_shared<QSemaphore>();
    CanvasDragOut& dragOut = *w.stage->canvas()->dragOut();
    dragOut.beforeEncode = [held] { held->acquire(); };
    dragOut.execDrag = [](QDrag*) { return Qt::IgnoreAction; };

    const QRectF capture = w.stage->canvas()->captureRect();
    const QPointF at = w.stage->canvas()->canvasTransform().map(capture.center());
    QMouseEvent press(QEvent::MouseButtonPress, at, w.stage->canvas()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::ControlModifier);
    QApplication::sendEvent(w.stage->canvas(), &press);
    // Ctrl with the left button only prepares the drag-out; it becomes pending once the pointer
    // has moved, here by 10 pixels.
    EXPECT_FALSE(w.stage->canvas()->hasPendingDragOut());
    const QPointF moved = at + QPointF(10, 0);
    QMouseEvent move(QEvent::MouseMove, moved, w.stage->canvas()->mapToGlobal(moved), Qt::NoButton, Qt::LeftButton,
                     Qt::ControlModifier);
    QApplication::sendEvent(w.stage->canvas(), &move);
    ASSERT_TRUE(w.stage->canvas()->hasPendingDragOut());
    // Taken before Escape, so the test can still wait for the file after the drag-out has been
    // cancelled.
    const std::shared_ptr<CaptureDragFile> file = dragOut.activeDragFile();

    EXPECT_TRUE(w.press(Qt::Key_Escape, Qt::NoModifier, XKB_KEY_Escape));
    EXPECT_FALSE(w.stage->canvas()->hasPendingDragOut());
    EXPECT_TRUE(w.stage->interaction()->cropSession().has_value());
    // Release comes before the wait, or the wait would never end. The wait comes before the test
    // returns, because the temporary directory is removed then.
    held->release();
    file->waitForReady();
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

TEST(StageKeysTest, CtrlWClosesTheWindow)
{
    Window w;
    ASSERT_TRUE(w.window.isVisible());
    EXPECT_TRUE(w.press(Qt::Key_W, Qt::ControlModifier, XKB_KEY_w));
    // Closing only hides the window, which is a member of w and not deleted on close, so it can
    // still be asked.
    EXPECT_FALSE(w.window.isVisible());
}

// Caps Lock makes the X server report the capital symbol of a letter key; the shortcuts still read
// the letter as Shift alone makes it.
TEST(StageKeysTest, CapsLockChangesNeitherUndoNorClose)
{
    constexpr quint32 capsLock = 0x2;
    Window w;
    w.addMark();
    // The symbol is a capital Z although Shift is not held; taken as it stands it would look like
    // the redo key.
    EXPECT_TRUE(w.press(Qt::Key_Z, Qt::ControlModifier, XKB_KEY_Z, {}, capsLock));
    EXPECT_TRUE(w.stage->canvas()->document().layers().empty()) << "Ctrl+Z under Caps Lock undoes";
    // Caps Lock and Shift together: the symbol is lower case again, the shortcut is still redo.
    EXPECT_TRUE(w.press(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, XKB_KEY_z, {}, capsLock));
    EXPECT_EQ(w.stage->canvas()->document().layers().size(), 1);
    EXPECT_TRUE(w.press(Qt::Key_W, Qt::ControlModifier, XKB_KEY_W, {}, capsLock));
    EXPECT_FALSE(w.window.isVisible());
}

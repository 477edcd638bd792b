// The editor window controller: the size rule, labels and names it derives from a capture, the
// registry of open editors and the order of closing.
#include "app/capture/CaptureSessionStore.h"
#include "app/editor/CaptureFileTagView.h"
#include "app/editor/EditorStatusBar.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "app/editor/ToolButton.h"
#include "app/editor/ToolRailView.h"
#include "platform/log/SystemLog.h"
#include "tests/app/delivery/DeliveryFixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColorSpace>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

using namespace Kestrune;
using KestruneKit::ExportEncoder::Container;

TEST(EditorSizeRuleTest, SmallCapturesTakeTheLowerBoundsAndLargeOnesEightyFivePercent)
{
    const QRectF visible(0, 0, 1440, 875);
    // At scale 2 the image is 200 × 150 points. With 292 + 120 and 74 + 120 added that gives 612 ×
    // 344, below both lower bounds, so 760 × 440 is used.
    EXPECT_EQ(EditorWindowController::contentSize(QSize(400, 300), 2, visible), QSizeF(760, 440));
    // The image is far larger than the area, so the upper bounds hold: 1440 × 0.85 = 1224 and 875
    // × 0.85 = 743.75. The result is not rounded.
    EXPECT_EQ(EditorWindowController::contentSize(QSize(6000, 4000), 1, visible), QSizeF(1224, 743.75));
    // Between the bounds: the image at screen scale plus the chrome (292 × 74) and 120.
    EXPECT_EQ(EditorWindowController::contentSize(QSize(1000, 600), 2, visible), QSizeF(912, 494));
}

TEST(EditorSizeRuleTest, WithoutAScreenSizesAgainst1440By900AtScale2AndCentresThere)
{
    // The area used when there is no screen to ask. Its size shows in the result: 85 percent of
    // 1440 × 900 is 1224 × 765.
    const QRectF visible = EditorWindowController::fallbackVisibleArea();
    const QSizeF size = EditorWindowController::contentSize(QSize(2000, 1600), 2, visible);
    EXPECT_EQ(size, QSizeF(1224, 765));
    const QPointF origin = EditorWindowController::centredOrigin(visible, size);
    // Compares the centre instead of the origin: an origin of 108, 67.5 plus half the size gives
    // 720, 450.
    EXPECT_EQ(origin + QPointF(size.width() / 2, size.height() / 2), QPointF(720, 450));
}

TEST(EditorLabelsTest, ColourSpaceLabels)
{
    // Keeps real sRGB values and swaps the description, so a different label can come only from
    // the description. Without a description the image has no colour space at all.
    const auto labelOf = [](std::optional<QString> description) {
        QImage image(2, 2, QImage::Format_RGBA8888);
        if (description) {
            QColorSpace space(QColorSpace::SRgb);
            space.setDescription(*description);
            image.setColorSpace(space);
        }
        return EditorWindowController::colorSpaceLabel(image);
    };
    EXPECT_EQ(labelOf(QStringLiteral("kCGColorSpaceSRGB")), QStringLiteral("sRGB"));
    EXPECT_EQ(labelOf(QStringLiteral("kCGColorSpaceDisplayP3")), QStringLiteral("P3"));
    EXPECT_EQ(labelOf(QStringLiteral("Display P3")), QStringLiteral("P3"));
    EXPECT_EQ(labelOf(QStringLiteral("Adobe RGB (1998)")), QStringLiteral("Adobe RGB"));
    // A name without a short label of its own loses the kCGColorSpace prefix and is shown as it
    // stands.
    EXPECT_EQ(labelOf(QStringLiteral("kCGColorSpaceGenericGrayGamma2_2")), QStringLiteral("GenericGrayGamma2_2"));
    // An image without a colour space still gets a label, so the status bar has something to show.
    EXPECT_EQ(labelOf(std::nullopt), QStringLiteral("RGB"));

    QImage tagged(2, 2, QImage::Format_RGBA8888);
    // Colour spaces made by Qt carry Qt's own descriptions, and these have to lead to the same
    // short labels as the names above.
    tagged.setColorSpace(QColorSpace(QColorSpace::SRgb));
    EXPECT_EQ(EditorWindowController::colorSpaceLabel(tagged), QStringLiteral("sRGB"));
    tagged.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    EXPECT_EQ(EditorWindowController::colorSpaceLabel(tagged), QStringLiteral("P3"));
}

TEST(EditorLabelsTest, DefaultFileNamesFollowTheKindAndTheLocalCaptureTime)
{
    // Local time, since the name shows the clock time of the capture. Hours, minutes and seconds
    // have two digits and are joined by dots, so 9:04:05 becomes 09.04.05.
    const QDateTime at(QDate(2025, 3, 3), QTime(9, 4, 5), Qt::LocalTime);
    EXPECT_EQ(EditorWindowController::defaultFileName(CaptureKind::still, at, Container::png),
              QStringLiteral("Kestrune Capture 2025-03-03 09.04.05 edited.png"));
    EXPECT_EQ(EditorWindowController::defaultFileName(CaptureKind::scrolling, at, Container::jpeg),
              QStringLiteral("Kestrune Capture 2025-03-03 09.04.05 edited.jpg"));
    // An opened file is called an Image in its name. Still and scrolling captures share the word
    // Capture.
    EXPECT_EQ(EditorWindowController::defaultFileName(CaptureKind::opened, at, Container::png),
              QStringLiteral("Kestrune Image 2025-03-03 09.04.05 edited.png"));

    const QImage floating(2, 2, QImage::Format_RGBA32FPx4);
    // The container follows the pixel format: 32-bit float pixels go to TIFF, which can hold them,
    // and 8-bit ones to PNG. The extension is then taken from the container.
    const Container container = EditorWindowController::outputContainer(floating);
    EXPECT_EQ(container, Container::tiff);
    EXPECT_TRUE(EditorWindowController::defaultFileName(CaptureKind::still, at, container).endsWith(" edited.tiff"));
    EXPECT_EQ(EditorWindowController::outputContainer(QImage(2, 2, QImage::Format_RGBA8888_Premultiplied)), Container::png);
    EXPECT_EQ(EditorWindowController::subjectNoun(CaptureKind::opened), QStringLiteral("image"));
    EXPECT_EQ(EditorWindowController::subjectNoun(CaptureKind::scrolling), QStringLiteral("capture"));
}

TEST(EditorScreenTest, MatchesTheOutputByNameElseThePrimaryScreen)
{
    QScreen* primary = QGuiApplication::primaryScreen();
    // primaryScreen() is null when no screen is connected, and the namer below reads its name.
    ASSERT_NE(primary, nullptr);
    // The namer turns a display id into an output name. It knows 7 alone, so 8 stands for a
    // display whose name cannot be found, and a capture without an id takes the same fallback to
    // the primary screen.
    EditorWindowController::setDisplayNamer([&](quint32 id) -> std::optional<QString> {
        return id == 7 ? std::optional<QString>(primary->name()) : std::nullopt;
    });
    EXPECT_EQ(EditorWindowController::screen(7), primary);
    EXPECT_EQ(EditorWindowController::screen(8), primary);
    EXPECT_EQ(EditorWindowController::screen(std::nullopt), primary);
    // The namer is shared and outlives the test, while the one above refers to the local variable
    // primary. Replacing it keeps a later lookup from using a variable that is gone.
    EditorWindowController::setDisplayNamer([](quint32) { return std::optional<QString>(); });
}

namespace {

// For tests of the registry, which maps a session to its one open editor. registered() puts a
// session in the store without opening a window, so that a test decides when and how often to open
// it. TearDown closes the editors that are left and destroys them before the next test.
class EditorRegistryTest : public testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& session : sessions) {
            // Tests that closed their editor themselves have no entry left, and the lookup gives
            // null.
            if (EditorWindowController* editor = EditorWindowController::openEditor(session->id())) {
                editor->window()->close();
            }
        }
        // Closed windows and controllers wait for deferred deletion. This delivers it without
        // running an event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The store has to know the session before it is opened, as the editor's hold is counted there
    // by session id.
    std::shared_ptr<CaptureSession> registered(QSize size, CaptureKind kind = CaptureKind::still)
    {
        QImage image(size, QImage::Format_RGBA8888_Premultiplied);
        image.fill(Qt::darkCyan);
        // The status bar test expects the label sRGB. An image without a colour space would be
        // labelled RGB.
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        auto session = CaptureSession::make(image, kind);
        CaptureSessionStore::shared().registerSession(session);
        sessions.push_back(session);
        return session;
    }

    int count(const QString& line) const { return static_cast<int>(log.lines().count(line)); }

    // Belongs to the fixture, which gtest builds anew for each test, so the counts cover one
    // test's lines.
    KestrunePlatform::SystemLog::Capture log;
    // These pointers keep the session objects alive but are not holders in the store's sense: the
    // store can drop a session that is still listed here.
    std::vector<std::shared_ptr<CaptureSession>> sessions;
};

} // namespace

TEST_F(EditorRegistryTest, OpensOneWindowPerSessionAndFocusesItOnASecondOpen)
{
    const auto session = registered(QSize(300, 200));
    EditorWindowController::open(session);
    EditorWindowController* editor = EditorWindowController::openEditor(session->id());
    ASSERT_NE(editor, nullptr);
    // Opening the window takes one hold on the session. The second open below must leave this at
    // 1, or closing the window once would not free the session.
    EXPECT_EQ(CaptureSessionStore::shared().holders(session->id()), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: opened session %1 (300x200)").arg(session->id8())), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: tool rail opens on Box")), 1);
    EXPECT_EQ(editor->window()->windowTitle(), QStringLiteral("Kestrune"));
    EXPECT_TRUE(editor->window()->isVisible());
    EXPECT_TRUE(editor->scanObserverToken().has_value());

    EditorWindowController::open(session);
    EXPECT_EQ(EditorWindowController::openEditor(session->id()), editor);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: focused existing session ") + session->id8()), 1);
    // The window was visible and not minimized, so it is brought forward without the restore line.
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: restored minimized session ") + session->id8()), 0);
    EXPECT_EQ(CaptureSessionStore::shared().holders(session->id()), 1);

    editor->window()->showMinimized();
    ASSERT_TRUE(editor->window()->isMinimized());
    // Clears the earlier focus line, so the comparison covers this open alone and fixes the order:
    // restore first, then focus.
    log.clear();
    EditorWindowController::open(session);
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Kestrune editor: restored minimized session ") + session->id8(),
                                        QStringLiteral("Kestrune editor: focused existing session ") + session->id8()}));
    EXPECT_FALSE(editor->window()->isMinimized());
}

TEST_F(EditorRegistryTest, ClosingDropsTheEntryAndTheHoldAndALaterOpenBuildsAFreshWindow)
{
    const auto session = registered(QSize(400, 300));
    EditorWindowController::open(session);
    // A QPointer turns null when its object is destroyed, which is how the test can see the
    // deletion below. A plain pointer would dangle.
    QPointer<EditorWindowController> first = EditorWindowController::openEditor(session->id());
    ASSERT_TRUE(first);
    QPointer<EditorWindow> window = first->window();

    // Another holder keeps the session alive across the close.
    CaptureSessionStore::shared().retain(session->id());
    // Two holds before the close, the editor's and the one just taken. The close gives back the
    // editor's.
    window->close();
    // The registry entry goes during close(), ahead of the deferred deletion, so an open right
    // after a close does not find the dying editor.
    EXPECT_EQ(EditorWindowController::openEditor(session->id()), nullptr);
    EXPECT_EQ(CaptureSessionStore::shared().holders(session->id()), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: closed session ") + session->id8()), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_FALSE(window);

    EditorWindowController::open(session);
    EditorWindowController* second = EditorWindowController::openEditor(session->id());
    ASSERT_NE(second, nullptr);
    // The same line as for the first window, now logged twice: a new window was built and none was
    // focused.
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: opened session %1 (400x300)").arg(session->id8())), 2);

    // The last holder's close drops the session.
    CaptureSessionStore::shared().release(session->id());
    second->window()->close();
    // holders() is empty for a session the store no longer knows, which differs from a count of 0.
    EXPECT_FALSE(CaptureSessionStore::shared().holders(session->id()).has_value());
    EXPECT_EQ(count(QStringLiteral("Kestrune intelligence: session %1 dropped (no holders)").arg(session->id8())), 1);
    const QStringList lines = log.lines();
    // The hold is given back before the closing is logged. lastIndexOf picks the second window's
    // line, since the first close logged the same text. The count of 1 above matters too: a
    // missing line would have index -1 and pass this comparison.
    EXPECT_LT(lines.indexOf(QStringLiteral("Kestrune intelligence: session %1 dropped (no holders)").arg(session->id8())),
              lines.lastIndexOf(QStringLiteral("Kestrune editor: closed session ") + session->id8()));
}

TEST_F(EditorRegistryTest, TheWindowShowsTheRailTheStatusLineAndFollowsTheScanState)
{
    const auto session = registered(QSize(300, 200));
    EditorWindowController::open(session);
    EditorWindowController* editor = EditorWindowController::openEditor(session->id());
    ASSERT_NE(editor, nullptr);
    EditorWindow* window = editor->window();
    // Qt keeps the window at its minimum content size.
    EXPECT_GE(window->width(), EditorWindow::minimumWidth);
    EXPECT_GE(window->height(), EditorWindow::minimumHeight);
    const int h = window->height();
    // The rail starts below the 46 high toolbar and ends above the 28 high status bar, and 46 + 28
    // are the 74 taken off the height.
    EXPECT_EQ(editor->toolRail()->geometry(), QRect(0, 46, 46, h - 74));
    EXPECT_EQ(editor->statusBar()->geometry(), QRect(0, h - 28, window->width(), 28));
    EXPECT_EQ(editor->toolRail()->selectedTool(), EditorTool::box);

    EditorStatusBar* bar = editor->statusBar();
    EXPECT_EQ(bar->dimensions, QStringLiteral("300 \u00D7 200"));
    EXPECT_EQ(bar->colorSpace, QStringLiteral("sRGB"));
    // The middle of the name is the capture time, so only its two ends are compared.
    EXPECT_TRUE(bar->dragHandle()->fileName().startsWith(QStringLiteral("Kestrune Capture ")));
    EXPECT_TRUE(bar->dragHandle()->fileName().endsWith(QStringLiteral(" edited.png")));
    // The size is filled in after the window has opened, so the test has to wait for it.
    ASSERT_TRUE(KestruneTest::waitFor([&] { return bar->fileSize.has_value(); }));
    // The number depends on the encoder, so the unit is checked and not the value.
    EXPECT_TRUE(bar->fileSize->endsWith(QStringLiteral(" B")) || bar->fileSize->endsWith(QStringLiteral(" KB")));

    ASSERT_TRUE(bar->scanStatus.has_value());
    EXPECT_EQ(bar->scanStatus->state, EditorStatusBar::ScanStatus::Case::scanning);
    CaptureSessionStore::shared().markSkipped(session->id());
    // Read straight after the change in the store: the editor's observer updates the bar within
    // the call.
    EXPECT_EQ(bar->scanStatus->state, EditorStatusBar::ScanStatus::Case::notScanned);
}

TEST_F(EditorRegistryTest, TheStageTakesTheCaptureTheRailsToolAndReportsTheOutputSize)
{
    const auto session = registered(QSize(300, 200));
    EditorWindowController::open(session);
    EditorWindowController* editor = EditorWindowController::openEditor(session->id());
    ASSERT_NE(editor, nullptr);
    StageView* stage = editor->stage();
    ASSERT_NE(stage, nullptr);
    const int h = editor->window()->height();
    // The stage takes what the chrome leaves. Of the 292 off the width, 46 are the rail at its
    // left and 246 lie to its right. Above and below, the toolbar and the status bar take 74.
    EXPECT_EQ(stage->geometry(), QRect(46, 46, editor->window()->width() - 292, h - 74));
    EXPECT_EQ(stage->canvas()->image().size(), QSize(300, 200));
    EXPECT_EQ(stage->canvas()->document().imagePixelSize(), QSizeF(300, 200));
    // The canvas has the focus from the start, so keys reach it without a click.
    EXPECT_EQ(editor->window()->focusWidget(), stage->canvas());
    // A click on the toolbar's ground, where no control takes focus, gives the keys back to the canvas.
    editor->window()->activateWindow();
    // QApplication::focusWidget() reports a widget of the active window, so the checks below need
    // this window to be active.
    QApplication::setActiveWindow(editor->window());
    // Moves the focus off the canvas first. Otherwise the last check would hold even if the click
    // did nothing.
    editor->toolRail()->buttons().front()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), editor->toolRail()->buttons().front());
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // Inside the toolbar's 46 pixel height, at a spot with no control.
        const QPointF ground(20, 23);
        // The buttons argument is the state after the event, so the release carries no button.
        QMouseEvent click(type, ground, editor->window()->mapToGlobal(ground), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, {});
        // Sent to the native window and not to a widget, so that Qt finds the target under the
        // pointer as for a real click.
        QApplication::sendEvent(editor->window()->windowHandle(), &click);
    }
    EXPECT_EQ(QApplication::focusWidget(), stage->canvas());

    // The rail's choice reaches the stage's tool logic, and a running text edit ends first.
    stage->interaction()->setActiveTool(EditorTool::text);
    stage->interaction()->onTextEditRequested({std::nullopt, QString(), QPointF(20, 30), 24,
                                               KestruneKit::AnnotationColor::optic});
    ASSERT_NE(stage->textEditor(), nullptr);
    stage->textEditor()->setText(QStringLiteral("note"));
    // Changing the tool ends the running edit and keeps its text: the editor is gone and "note" is
    // the document's one layer.
    editor->toolRail()->select(EditorTool::arrow);
    EXPECT_EQ(stage->interaction()->activeTool(), EditorTool::arrow);
    EXPECT_EQ(stage->textEditor(), nullptr);
    EXPECT_EQ(stage->canvas()->document().layers().size(), 1);

    // The status bar follows the document's output size, and a running crop while it is dragged.
    KestruneKit::EditorDocument cropped = stage->canvas()->document();
    cropped.setCropRect(QRectF(10, 10, 120, 80));
    stage->canvas()->setDocument(cropped);
    EXPECT_EQ(editor->statusBar()->dimensions, QStringLiteral("120 \u00D7 80"));
    editor->toolRail()->select(EditorTool::crop);
    ASSERT_TRUE(stage->interaction()->cropSession().has_value());
    // The crop tool takes over the crop already in the document, so the running session reports
    // 120 × 80 and not the full 300 × 200.
    EXPECT_EQ(editor->statusBar()->dimensions, QStringLiteral("120 \u00D7 80"));

    // Asking to commit the crop chooses the box tool on the rail.
    stage->interaction()->onCropCommitRequested();
    EXPECT_EQ(editor->toolRail()->selectedTool(), EditorTool::box);
    EXPECT_EQ(stage->interaction()->activeTool(), EditorTool::box);
}

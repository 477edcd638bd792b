// The real kestrune: an area capture's card opens the editor with its Edit row, the window
// "Kestrune" shows, and closing it gives the session back; the editor's tools, crop, measure and
// zoom keys as a user drives them.
#include "app/editor/EditorWindow.h"
#include "app/editor/ToolRailView.h"
#include "tests/app/editor/EditorOnAreaCapture.h"
#include "tests/support/AccessibilitySession.h"

#include <gtest/gtest.h>

#include <list>

using KestruneTest::clickAt;
using KestruneTest::editorWindows;
using KestruneTest::openEditorOnAreaCapture;
using KestruneTest::windowGeometry;
using KestruneTest::xdotool;
using KestruneTest::boxOf;
using KestruneTest::countNear;
using KestruneTest::dragFromTo;
using KestruneTest::near;
using KestruneTest::screenAt;

namespace {

// The size the status bar's accessible dimensions element shows ("W × H"), or empty.
QString statusDimensions(KestrunePlatform::AccessibilityReader& reader,
                         const KestrunePlatform::AccessibleElement& application)
{
    // The anchors demand that the whole name is a size, so a longer label holding one is passed
    // over. The sign between the numbers is the multiplication sign, so "300x200" written with a
    // letter does not match.
    static const QRegularExpression dimensions(QStringLiteral("^\\d+ \u00D7 \\d+$"));
    const auto timeout = KestrunePlatform::AccessibilityReader::Timeout(2000);
    // A queue makes the walk breadth-first: an element near the window's root is found before
    // those nested deeper, and the first match ends the search.
    std::list<KestrunePlatform::AccessibleElement> queue{application};
    // The limit of 3000 elements ends the walk even when the tree is very large or an element is
    // reached again through its own descendants.
    for (int visited = 0; !queue.empty() && visited < 3000; ++visited) {
        const auto current = queue.front();
        queue.pop_front();
        // An element that gives no name is not an error: it does not match, and its children are
        // still queued below.
        if (const auto name = reader.name(current, timeout); name && dimensions.match(*name).hasMatch()) {
            return *name;
        }
        // A failed read of the children loses that branch alone; the rest of the queue is still
        // searched.
        if (const auto children = reader.children(current, timeout)) {
            queue.insert(queue.end(), children->begin(), children->end());
        }
    }
    // Empty differs from the sizes the test waits for, so a poll that comes too early simply tries
    // again.
    return {};
}

} // namespace

TEST(KestruneEditorTest, TheCardsEditRowOpensTheEditorAndClosingGivesTheSessionBack)
{
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = openEditorOnAreaCapture(app);
    // The session's name completes the log line awaited below. With an empty name that wait would
    // accept the closing of some other session.
    ASSERT_FALSE(session.isEmpty());

    // Without a window given to "key", the keys go to the active window. The synchronous
    // activation therefore has to finish before Alt+F4 is sent.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window, "key", "alt+F4"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: closed session ") + session)) << app.logText();
    // The log line and the disappearance of the window are separate events, so the window list is
    // polled instead of read once.
    EXPECT_TRUE(KestruneTest::waitUntil([] { return editorWindows().isEmpty(); })) << app.logText();
}

TEST(KestruneEditorTest, ThePointerDrawsAnArrowTypesTextAndEscapeCancelsAGesture)
{
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = openEditorOnAreaCapture(app);
    ASSERT_FALSE(session.isEmpty());
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    app.drain(300);

    // The capture sits at magnification 1 in the middle of the stage, 80 points inside its canvas.
    const QRect client = windowGeometry(window);
    ASSERT_GT(client.width(), 0) << window.toStdString();
    // The part frames are computed from the client size alone and are relative to the window.
    // Moving them by the client's corner gives the screen coordinates that the pointer commands
    // need.
    const QRect stage = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::stage, client.size())
                            .translated(client.topLeft());
    // A capture of 300 × 200 is centred by halving what is left over: a stage 1000 wide starting
    // at 100 puts it at 100 + 350 = 450. Integer division can lose half a pixel here, which the
    // tolerance of 1 on the arrow's ends absorbs.
    const QPoint capture(stage.left() + (stage.width() - 300) / 2, stage.top() + (stage.height() - 200) / 2);
    const auto onScreen = [&](int x, int y) { return capture + QPoint(x, y); };
    // The tool's enum value serves as the index of its button, so the order of the enum and that
    // of the rail have to agree.
    const auto railButton = [&](Kestrune::EditorTool tool) {
        const QRect rail = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::rail, client.size());
        return client.topLeft() + rail.topLeft()
               + Kestrune::ToolRailView::buttonFrame(static_cast<int>(tool)).center();
    };

    ASSERT_TRUE(clickAt(railButton(Kestrune::EditorTool::arrow)));
    // Waiting for the tool's line keeps the drag from starting while the previous tool is still
    // active.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Arrow"))) << app.logText();
    const QPoint from = onScreen(40, 50);
    const QPoint to = onScreen(210, 150);
    // One command holds the whole gesture, with a stop on the way so that the drag has a movement
    // before its end point.
    ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y()), "mousedown", "1",
                         "mousemove", "--sync", QString::number(from.x() + 60), QString::number(from.y() + 30),
                         "mousemove", "--sync", QString::number(to.x()), QString::number(to.y()), "mouseup", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: added arrow "))) << app.logText();
    // The optional minus signs let a badly misplaced arrow still match, so the failure shows its
    // coordinates instead of a missing line.
    static const QRegularExpression arrow(
        QStringLiteral(R"(Kestrune editor: added arrow \((-?\d+),(-?\d+)\)->\((-?\d+),(-?\d+)\))"));
    const auto added = arrow.match(app.log());
    ASSERT_TRUE(added.hasMatch()) << app.logText();
    EXPECT_NEAR(added.captured(1).toInt(), 40, 1) << app.logText();
    EXPECT_NEAR(added.captured(2).toInt(), 50, 1);
    EXPECT_NEAR(added.captured(3).toInt(), 210, 1);
    EXPECT_NEAR(added.captured(4).toInt(), 150, 1);

    ASSERT_TRUE(clickAt(railButton(Kestrune::EditorTool::text)));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Text"))) << app.logText();
    ASSERT_TRUE(clickAt(onScreen(60, 120)));
    // The field must exist before the typing starts, or the letters would go to whatever else has
    // the focus.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: placing text editor at "))) << app.logText();
    app.drain(200);
    ASSERT_TRUE(xdotool({"type", "--delay", "40", "Hi"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    // Two characters are "Hi" alone: the Return that ends the edit is not part of the text.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: added text 2 chars"))) << app.logText();

    ASSERT_TRUE(clickAt(railButton(Kestrune::EditorTool::box)));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Box"))) << app.logText();
    const QPoint start = onScreen(150, 20);
    // No button release is sent here, so the box is still being drawn when Escape arrives.
    ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(start.x()), QString::number(start.y()), "mousedown",
                         "1", "mousemove", "--sync", QString::number(start.x() + 40), QString::number(start.y() + 30),
                         "mousemove", "--sync", QString::number(start.x() + 80), QString::number(start.y() + 60)}));
    app.drain(200);
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: gesture cancelled"))) << app.logText();
    // The release comes after the cancel and must not complete the box. The pause behind it gives
    // a wrong "added box" line time to appear, since its absence proves nothing if checked at
    // once.
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    app.drain(300);
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune editor: added box"))) << app.logText();
}

TEST(KestruneEditorTest, CropCommitsAndUndoesMeasureShowsItsPlateAndZoomKeysStepAndFit)
{
    // A block of a known colour in the captured area shows where the capture is and how large.
    constexpr std::uint32_t block = 0x20a040;
    // The marker has to be on the screen before the capture is taken. Its corner (175,150) becomes
    // (75,50) in the capture, which therefore starts at (100,100) on the screen.
    KestruneTest::TestWindow marker({.geometry = QRect(175, 150, 150, 100), .rgb = block});
    ASSERT_NE(marker.id(), 0u);
    KestruneTest::AccessibilitySession accessibility;
    ASSERT_TRUE(accessibility.isValid());
    KestruneTest::KestruneProcess app;
    // The bus is handed over before the start, so that the application has it from the beginning
    // and its elements can be read later.
    KestruneTest::useAccessibilityBus(app, accessibility);
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = openEditorOnAreaCapture(app);
    ASSERT_FALSE(session.isEmpty());
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    const auto reader = KestrunePlatform::makeDBusAccessibilityReader(accessibility.sessionAddress());
    const auto application = KestruneTest::applicationOf(*reader, app.processId());
    ASSERT_TRUE(application.has_value());
    // Each poll walks the accessible tree anew, so a size that changes some time after a key press
    // is still seen.
    const auto dimensionsBecome = [&](const QString& text) {
        return KestruneTest::waitUntil([&] { return statusDimensions(*reader, *application) == text; });
    };
    ASSERT_TRUE(dimensionsBecome(QStringLiteral("300 \u00D7 200"))) << statusDimensions(*reader, *application).toStdString();

    const QRect client = windowGeometry(window);
    const QRect stage = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::stage, client.size())
                            .translated(client.topLeft());
    // blockBecomes leaves its last measurement here, for the failure messages and for finding the
    // capture's corner. It is out of date after a later crop or zoom until blockBecomes runs
    // again.
    QRect blockOnScreen;
    const auto blockBecomes = [&](int width, int height) {
        return KestruneTest::waitUntil([&] {
            // The box is found in the screenshot's own coordinates and moved by the stage's corner
            // to the screen's.
            blockOnScreen = boxOf(screenAt(stage), block).translated(stage.topLeft());
            return std::abs(blockOnScreen.width() - width) <= 1 && std::abs(blockOnScreen.height() - height) <= 1;
        });
    };
    // The editor opens at native size: the block is 150 × 100 at (75, 50) of the capture.
    ASSERT_TRUE(blockBecomes(150, 100)) << blockOnScreen.width() << "x" << blockOnScreen.height();
    // The corner comes from the picture itself: a block found at (475,350) means a capture at
    // (400,300).
    const QPoint capture = blockOnScreen.topLeft() - QPoint(75, 50);
    const auto onScreen = [&](int x, int y) { return capture + QPoint(x, y); };

    // Crop: "c", the top-left corner dragged in, Return.
    ASSERT_TRUE(xdotool({"key", "c"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Crop"))) << app.logText();
    // Moving the top-left corner by (40,30) takes that much off the size: 300 - 40 = 260 and 200 -
    // 30 = 170.
    ASSERT_TRUE(dragFromTo(onScreen(0, 0), onScreen(40, 30)));
    ASSERT_TRUE(dimensionsBecome(QStringLiteral("260 \u00D7 170"))) << "the session's size while cropping";
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: crop committed 260x170 at (40,30)"))) << app.logText();
    EXPECT_TRUE(dimensionsBecome(QStringLiteral("260 \u00D7 170")));

    // Ctrl+Z gives the whole capture back.
    ASSERT_TRUE(xdotool({"key", "ctrl+z"}));
    EXPECT_TRUE(dimensionsBecome(QStringLiteral("300 \u00D7 200"))) << app.logText();
    ASSERT_TRUE(blockBecomes(150, 100));
    // The corner is measured again after the undo, because the points of the measuring drag and
    // the last check depend on where the whole capture now lies.
    const QPoint restored = blockOnScreen.topLeft() - QPoint(75, 50);

    // Measure: "m", a drag along a row; the line and the readout plate above it show.
    ASSERT_TRUE(xdotool({"key", "m"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Measure"))) << app.logText();
    // Row 160 runs below the block, which ends at row 150, so the line is not drawn across the
    // green.
    const QPoint anchor = restored + QPoint(30, 160);
    const QPoint point = restored + QPoint(230, 160);
    ASSERT_TRUE(dragFromTo(anchor, point));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: measure anchor (30,160)"))) << app.logText();
    // The shot reaches 20 pixels past both ends of the line. It starts 70 rows above and is 62
    // high, so it stops 8 rows short and leaves the line itself out.
    const QRect above(anchor.x() - 20, anchor.y() - 70, point.x() - anchor.x() + 40, 62);
    QImage shot;
    const bool plateShown = KestruneTest::waitUntil([&] {
        shot = screenAt(above);
        return countNear(shot, shot.rect(), 0x0E1013, 2) > 600;
    });
    ASSERT_TRUE(plateShown) << "no readout plate above the measured line";
    const QRect plate = boxOf(shot, 0x0E1013, 2);
    // The wide tolerance takes in glyph edges that are blended with the plate.
    EXPECT_GT(countNear(shot, plate, 0x57C7D4, 60), 20) << "the numbers are optic";
    EXPECT_GT(countNear(shot, plate, 0xD7DBE0, 40), 10) << "the letters keep the plate's text colour";
    // The one-point line runs between pixel rows, so each of the two shows it at half strength.
    const QImage line = screenAt(QRect(anchor.x() + 20, anchor.y() - 1, point.x() - anchor.x() - 40, 2));
    qint64 cyan = 0;
    for (int x = 0; x < line.width(); ++x) {
        for (int y = 0; y < line.height(); ++y) {
            const QColor c = line.pixelColor(x, y);
            // The test goes by the relation of the channels, because a half-strength line is dark:
            // 0x57C7D4 at half over black is about (43,99,106), which passes all three conditions.
            cyan += c.blue() > 80 && c.green() > 70 && c.red() < c.blue() * 0.6 ? 1 : 0;
        }
    }
    // The strip is 160 pixels wide and two rows high. One full row's worth is enough, whether it
    // comes from one row or is spread over both.
    EXPECT_GE(cyan, line.width()) << "the measure line";

    // Ctrl+= enlarges the capture by the square root of two around the stage's middle; Ctrl+0
    // fits it back to native size.
    ASSERT_TRUE(xdotool({"key", "Escape", "a", "ctrl+equal"}));
    // 150 × 1.414 is 212.1 and 100 × 1.414 is 141.4; blockBecomes allows one pixel for the
    // rounding.
    EXPECT_TRUE(blockBecomes(212, 141)) << blockOnScreen.width() << "x" << blockOnScreen.height();
    ASSERT_TRUE(xdotool({"key", "ctrl+0"}));
    EXPECT_TRUE(blockBecomes(150, 100)) << blockOnScreen.width() << "x" << blockOnScreen.height();
    // Unlike the size, the corner has no tolerance: one pixel of drift after zooming in and
    // fitting fails here.
    EXPECT_EQ(blockOnScreen.topLeft() - QPoint(75, 50), restored) << "the fit shows the capture where it opened";
}

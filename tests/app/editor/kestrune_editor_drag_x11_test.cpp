// The real kestrune: the edited capture dragged out of the editor with a Ctrl-press on the canvas
// and dropped on another application, which receives the flattened image as a file and as PNG;
// a redaction not yet approved refuses the drag.
#include "app/delivery/ExportConfirmSheet.h"
#include "app/editor/EditorWindow.h"
#include "tests/app/editor/EditorOnAreaCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

using KestruneTest::openEditorOnAreaCapture;
using KestruneTest::windowGeometry;
using KestruneTest::xdotool;

namespace {

constexpr std::uint32_t block = 0x20a040;

// The test's drop target: another Qt application that keeps what is dropped on it.
class DropTarget {
public:
    explicit DropTarget(const QRect& geometry)
    {
        m_process.start(QStringLiteral(KESTRUNE_DROP_TARGET),
                        {m_folder.path(), QString::number(geometry.x()), QString::number(geometry.y()),
                         QString::number(geometry.width()), QString::number(geometry.height())});
    }
    ~DropTarget()
    {
        m_process.kill();
        m_process.waitForFinished(2000);
    }

    bool waitForLine(const QString& start, int timeoutMs = 10000)
    {
        return KestruneTest::waitUntil(
            [&] {
                m_output += QString::fromUtf8(m_process.readAllStandardOutput());
                return output().contains(QRegularExpression(QStringLiteral("(^|\n)") + QRegularExpression::escape(start)));
            },
            timeoutMs);
    }
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output;
    }
    QStringList received() const { return QDir(m_folder.path()).entryList(QDir::Files, QDir::Name); }
    QImage image(const QString& name) const { return QImage(m_folder.filePath(name), "PNG"); }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    QString m_output;
};

// The bounding box of the pixels of exactly the block's colour.
QRect blockIn(const QImage& image)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if ((image.pixel(x, y) & 0xffffff) == block) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

QString at(int value)
{
    return QString::number(value);
}

// The editor on a 400 × 300 capture at (100, 100) that holds the block at (50, 50), 150 × 100;
// where the capture lies on the screen and at what scale the stage shows it.
struct EditedCapture {
    QString session;
    QString window;
    QPointF origin; // the capture's top left on the screen
    double scale = 1;
    QPoint onScreen(double x, double y) const { return (origin + QPointF(x, y) * scale).toPoint(); }
};

EditedCapture editAreaCapture(KestruneTest::KestruneProcess& app)
{
    EditedCapture edited;
    const auto [session, window] = openEditorOnAreaCapture(app, QPoint(100, 100), QPoint(500, 400));
    if (session.isEmpty() || !xdotool({"windowactivate", "--sync", window})) {
        return {};
    }
    const QRect client = windowGeometry(window);
    const QRect stage = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::stage, client.size())
                            .translated(client.topLeft());
    QRect shown;
    // The stage fits the capture's canvas into its width: the block shows at the stage's scale.
    if (!KestruneTest::waitUntil([&] {
            shown = blockIn(KestruneTest::screenAt(stage)).translated(stage.topLeft());
            return shown.width() > 100 && std::abs(shown.width() * 100 - shown.height() * 150) <= 300;
        })) {
        ADD_FAILURE() << "no block on the stage " << shown.width() << "x" << shown.height();
        return {};
    }
    edited.session = session;
    edited.window = window;
    edited.scale = shown.width() / 150.0;
    edited.origin = QPointF(shown.topLeft()) - QPointF(50, 50) * edited.scale;
    return edited;
}

// A Ctrl-press at a screen point moved by 8 points, the button still down.
bool ctrlPress(QPoint from)
{
    return xdotool({"mousemove", "--sync", at(from.x()), at(from.y()), "keydown", "ctrl", "mousedown", "1", "mousemove",
                    "--sync", at(from.x() + 8), at(from.y() + 8)});
}

// A Ctrl-press on the capture moved until the drag began, then carried to the target in steps and
// let go over it once the target took the drag in.
bool ctrlDragTo(KestruneTest::KestruneProcess& app, DropTarget& target, QPoint from, QPoint to)
{
    const int began = int(app.lines().filter(QStringLiteral("Kestrune editor: drag-out began with ")).size());
    if (!ctrlPress(from)) {
        return false;
    }
    const bool started = app.waitForLine(QStringLiteral("Kestrune editor: drag-out began with "), began + 1);
    xdotool({"keyup", "ctrl"});
    if (!started) {
        xdotool({"mouseup", "1"});
        return false;
    }
    const QPoint middle = (from + to) / 2;
    xdotool({"mousemove", "--sync", at(middle.x()), at(middle.y()), "mousemove", "--sync", at(to.x() - 10),
             at(to.y() - 10), "mousemove", "--sync", at(to.x()), at(to.y())});
    const bool entered = target.waitForLine(QStringLiteral("entered "));
    // One more motion, so the target's acceptance is in before the release.
    xdotool({"mousemove", "--sync", at(to.x() + 4), at(to.y() + 4)});
    app.drain(200);
    xdotool({"mouseup", "1"});
    return entered;
}

// The marker block, the drop target and kestrune with the editor open on the capture.
class KestruneEditorDragTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(marker.id(), 0u);
        ASSERT_TRUE(target.waitForLine(QStringLiteral("ready")));
        ASSERT_TRUE(app.start()) << app.logText();
        edited = editAreaCapture(app);
        ASSERT_FALSE(edited.session.isEmpty()) << app.logText();
    }

    // "r" and a drag from one capture point to another.
    void drawRedaction(QPointF from, QPointF to)
    {
        ASSERT_TRUE(xdotool({"key", "r"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Redact"))) << app.logText();
        const QPoint a = edited.onScreen(from.x(), from.y());
        const QPoint b = edited.onScreen(to.x(), to.y());
        ASSERT_TRUE(xdotool({"mousemove", "--sync", at(a.x()), at(a.y()), "mousedown", "1", "mousemove", "--sync",
                             at(a.x() + 20), at(a.y() + 20), "mousemove", "--sync", at(b.x()), at(b.y()), "mouseup",
                             "1"}));
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: added redaction"))) << app.logText();
    }

    const QRect targetArea{40, 640, 400, 300};
    KestruneTest::TestWindow marker{{.geometry = QRect(150, 150, 150, 100), .rgb = block}};
    DropTarget target{targetArea};
    KestruneTest::KestruneProcess app;
    EditedCapture edited;
};

} // namespace

TEST_F(KestruneEditorDragTest, ACtrlDragFromTheCanvasDropsTheCaptureOnAnotherApplicationAsFileAndPng)
{
    const QImage delivered = app.deliveredImage();
    ASSERT_EQ(delivered.size(), QSize(400, 300));

    ASSERT_TRUE(ctrlDragTo(app, target, edited.onScreen(250, 200), targetArea.center()))
        << app.logText() << target.output().toStdString();
    ASSERT_TRUE(target.waitForLine(QStringLiteral("dropped "))) << app.logText() << target.output().toStdString();

    static const QRegularExpression began(QStringLiteral(
        R"(Kestrune editor: drag-out began with (Kestrune Capture \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d edited\.png))"));
    const auto name = began.match(app.log());
    ASSERT_TRUE(name.hasMatch()) << app.logText();
    EXPECT_TRUE(target.output().contains(QStringLiteral("dropped 1 urls, "))) << target.output().toStdString();
    EXPECT_EQ(target.received(), (QStringList{QStringLiteral("file-") + name.captured(1), QStringLiteral("received.png")}));
    // Both are the capture itself, pixel for pixel: nothing was drawn on it.
    const QImage expected = delivered.convertToFormat(QImage::Format_RGB32);
    for (const QString& file : target.received()) {
        const QImage image = target.image(file);
        ASSERT_EQ(image.size(), QSize(400, 300)) << file.toStdString();
        EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32), expected) << file.toStdString();
        EXPECT_EQ(blockIn(image.convertToFormat(QImage::Format_RGB32)), QRect(50, 50, 150, 100)) << file.toStdString();
    }
    app.drain(300);
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune editor: drag-out ended without drop"))) << app.logText();
    // The drag's file stays in the private drag folder for the receiver.
    EXPECT_EQ(QDir(app.dragFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

TEST_F(KestruneEditorDragTest, ADragDroppedOnTheEditorItselfEndsWithoutDropAndItsFileGoes)
{
    const QPoint from = edited.onScreen(250, 200);
    ASSERT_TRUE(ctrlPress(from));
    const bool began = app.waitForLine(QStringLiteral("Kestrune editor: drag-out began with "));
    ASSERT_TRUE(xdotool({"keyup", "ctrl", "mousemove", "--sync", at(from.x() + 40), at(from.y() + 30), "mouseup", "1"}));
    ASSERT_TRUE(began) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: drag-out ended without drop"))) << app.logText();
    EXPECT_TRUE(KestruneTest::waitUntil(
        [&] { return QDir(app.dragFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty(); }));
}

TEST_F(KestruneEditorDragTest, ARedactionNotYetApprovedRefusesTheDrag)
{
    drawRedaction(QPointF(60, 60), QPointF(120, 140));
    ASSERT_TRUE(ctrlPress(edited.onScreen(300, 250)));
    const bool refused = app.waitForLine(QStringLiteral("Kestrune editor: drag-out cancelled (flatten approval required)"));
    ASSERT_TRUE(xdotool({"keyup", "ctrl", "mousemove", "--sync", at(targetArea.center().x()),
                         at(targetArea.center().y()), "mouseup", "1"}));
    ASSERT_TRUE(refused) << app.logText();
    app.drain(500);
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune editor: drag-out began"))) << app.logText();
    EXPECT_FALSE(target.output().contains(QStringLiteral("dropped"))) << target.output().toStdString();
}

// After the refusal the sheet asks; once its flatten button is pressed the next drag goes ahead.
TEST_F(KestruneEditorDragTest, AnApprovedRedactionIsBurntIntoTheDroppedImageAndTheReceiptShows)
{
    const QImage delivered = app.deliveredImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(delivered.size(), QSize(400, 300));
    drawRedaction(QPointF(60, 60), QPointF(120, 140));

    const QPoint start = edited.onScreen(300, 250);
    ASSERT_TRUE(ctrlPress(start));
    ASSERT_TRUE(xdotool({"keyup", "ctrl", "mouseup", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: drag-out cancelled (flatten approval required)")))
        << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: flatten confirm presented (drag)"))) << app.logText();
    const QString sheetWindow = KestruneTest::visibleWindow(QStringLiteral("^Flatten redactions\\?$"));
    ASSERT_FALSE(sheetWindow.isEmpty()) << app.logText();
    app.drain(300);
    const Kestrune::ExportConfirmSheet layout(false);
    ASSERT_TRUE(KestruneTest::clickAt(KestruneTest::windowGeometry(sheetWindow).topLeft() +
                                      layout.confirmButton()->geometry().center()));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: flatten approved (1 redactions, drag)")))
        << app.logText();

    ASSERT_TRUE(ctrlDragTo(app, target, start, targetArea.center())) << app.logText() << target.output().toStdString();
    ASSERT_TRUE(target.waitForLine(QStringLiteral("dropped "))) << app.logText() << target.output().toStdString();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: receipt shown"))) << app.logText();
    // Where the redaction lies (its edges give or take the stage's scale) no pixel keeps the
    // capture's colour; elsewhere the capture is unchanged.
    const QRect redaction = QRectF(QPointF(60, 60), QPointF(120, 140)).toAlignedRect().adjusted(2, 2, -2, -2);
    for (const QString& file : target.received()) {
        const QImage image = target.image(file).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(image.size(), QSize(400, 300)) << file.toStdString();
        qint64 kept = 0;
        for (int y = redaction.top(); y <= redaction.bottom(); ++y) {
            for (int x = redaction.left(); x <= redaction.right(); ++x) {
                kept += image.pixel(x, y) == delivered.pixel(x, y) ? 1 : 0;
            }
        }
        EXPECT_EQ(kept, 0) << file.toStdString();
        EXPECT_EQ(image.pixel(300, 250), delivered.pixel(300, 250)) << file.toStdString();
    }
}
